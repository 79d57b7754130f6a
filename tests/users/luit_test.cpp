// A host written for DOS clients speaks code page 437. On a UTF-8 terminal
// the client runs under luit, which turns the host's box drawing and
// accented letters into UTF-8 on the way in and the user's UTF-8 keys into
// code page 437 on the way out.
#include "program_run.h"
#include "scratch_folder.h"
#include "user_tools.h"

#include <signal.h>

#include <gtest/gtest.h>

using namespace users_test;
using test_support::program_options;
using test_support::program_run;

namespace {

// Draws a box in code page 437 bytes, then reads one key raw and tells its
// byte in hexadecimal.
const char* const cp437_host =
    "#!/bin/sh\n"
    "printf '\\311\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\273\\n'\n"
    "printf '\\272 Caf\\202 Z\\201rich \\272\\n'\n"
    "printf '\\310\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\315\\274\\n'\n"
    "printf '\\260\\261\\262\\333 \\253 \\234\\n'\n"
    "stty raw -echo\n"
    "key=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' ')\n"
    "stty sane\n"
    "echo \"key $key\"\n";

}  // namespace

class luit : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        for (const char* tool : {"luit", "tmux"}) {
            if (!find_tool(tool))
                GTEST_SKIP() << tool << " is not installed (Debian package " << tool << ")";
        }
        write_file(folder.path() / "cp437-host", cp437_host, true);
        program_options options;
        options.arguments = {"serve", "cp437", "--", (folder.path() / "cp437-host").string()};
        host = std::make_unique<program_run>(TARVIK_HOST_BINARY, options);
        ASSERT_TRUE(host->wait_for_output("serving")) << host->output();
    }

    void TearDown() override
    {
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
    }

    test_support::scratch_folder folder;
    std::unique_ptr<program_run> host;
};

TEST_P(luit, box_drawing_arrives_as_utf8_and_keys_leave_as_code_page_437)
{
    terminal_window window(folder.path(), 80, 24);
    std::string command = "env TMPDIR=" + shell_quote(folder.path().string()) +
                          " LC_ALL=C.UTF-8 luit -encoding CP437 -- " + shell_quote(GetParam()) + " //./pipe/cp437";
    ASSERT_TRUE(window.start(command, folder.path()));
    ASSERT_TRUE(window.wait_for("\u255a")) << window.screen();

    auto rows = window.lines();
    std::vector<std::string> box;
    for (const auto& row : rows) {
        if (row.find("\u2554") != std::string::npos)
            box.clear();
        if (!box.empty() || row.find("\u2554") != std::string::npos)
            box.push_back(row);
        if (box.size() == 4)
            break;
    }
    std::vector<std::string> expected = {
        "\u2554\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2557",  // ╔═════════════╗
        "\u2551 Caf\u00e9 Z\u00fcrich \u2551",                                                          // ║ Café Zürich ║
        "\u255a\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u2550\u255d",  // ╚═════════════╝
        "\u2591\u2592\u2593\u2588 \u00bd \u00a3",                                                      // ░▒▓█ ½ £
    };
    EXPECT_EQ(box, expected) << window.screen();

    // é typed on the UTF-8 terminal reaches the host as 0x82.
    window.type("\u00e9");
    EXPECT_TRUE(window.wait_for("key 82")) << window.screen();
    EXPECT_TRUE(window.wait_for("Broken Pipe!")) << window.screen();
}

INSTANTIATE_TEST_SUITE_P(clients, luit, ::testing::Values(TARVIK2_BINARY, TARVIK_BINARY),
                         [](const auto& info) { return std::string(info.index == 0 ? "tarvik2" : "tarvik"); });

// The README's recipe for a code-page program, as written, in a UTF-8
// locale: the host serves with --term ansi, the user connects through luit,
// and a curses program draws its boxes, horizontal lines included.
TEST_P(luit, the_readme_recipe_draws_a_curses_programs_boxes)
{
    if (!find_tool("dialog"))
        GTEST_SKIP() << "dialog is not installed (Debian package dialog)";
    if (!find_tool("bash"))
        GTEST_SKIP() << "bash is not installed";
    host->send_signal(SIGTERM);
    host->wait_exit();
    program_options options;
    options.arguments = {"serve", "recipe", "--term", "ansi", "--", "bash", "--norc", "--noprofile"};
    options.environment = {{"LANG", "C.UTF-8"}};
    host = std::make_unique<program_run>(TARVIK_HOST_BINARY, options);
    ASSERT_TRUE(host->wait_for_output("serving")) << host->output();

    terminal_window window(folder.path(), 80, 24);
    std::string command = "env TMPDIR=" + shell_quote(folder.path().string()) +
                          " LC_ALL=C.UTF-8 luit -encoding CP437 -- " + shell_quote(GetParam()) + " //./pipe/recipe";
    ASSERT_TRUE(window.start(command, folder.path()));
    ASSERT_TRUE(window.wait_for("Pipe Connected!")) << window.screen();
    window.type("dialog --msgbox hi 6 30");
    window.keys({"Enter"});

    auto line = [](const char* left, const char* middle, const char* right) {
        std::string text = left;
        for (int i = 0; i < 28; ++i)
            text += middle;
        return text + right;
    };
    const std::string top = line("\u250c", "\u2500", "\u2510");        // ┌──┐
    const std::string rule = line("\u251c", "\u2500", "\u2524");       // ├──┤
    const std::string bottom = line("\u2514", "\u2500", "\u2518");     // └──┘
    const std::string side = "\u2502";                                 // │
    ASSERT_TRUE(window.wait_for(bottom)) << window.screen();
    std::vector<std::string> box;
    for (const auto& row : window.lines()) {
        size_t start = row.find_first_not_of(' ');
        if (start != std::string::npos && (row.compare(start, top.size(), top) == 0 || !box.empty()))
            box.push_back(row.substr(start));
    }
    ASSERT_GE(box.size(), 6u) << window.screen();
    EXPECT_EQ(box[0], top) << window.screen();
    EXPECT_EQ(box[1].substr(0, side.size() + 3), side + " hi") << window.screen();
    EXPECT_EQ(box[1].substr(box[1].size() - side.size()), side) << window.screen();
    EXPECT_EQ(box[3], rule) << window.screen();
    EXPECT_NE(box[4].find("<  OK  >"), std::string::npos) << window.screen();
    EXPECT_EQ(box[5], bottom) << window.screen();

    window.keys({"Enter"});  // the box goes, the shell is back
    window.type("exit");
    window.keys({"Enter"});
    EXPECT_TRUE(window.wait_for("Broken Pipe!")) << window.screen();
}
