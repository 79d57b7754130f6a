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
