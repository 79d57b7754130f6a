// Both clients in a real terminal emulator: tmux runs the demo host's
// client, keys are typed as tmux sends them for the keys named, and the
// screen is read back as the user would see it.
#include "host/demo.h"

#include "bytes.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "user_tools.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <sstream>

using namespace users_test;
using test_support::program_options;
using test_support::program_run;

namespace {

struct client_kind {
    const char* binary;
    const char* banner;
};

std::ostream& operator<<(std::ostream& out, const client_kind& kind) { return out << kind.banner; }

// The rows of the screen that follow the row holding `marker`.
std::vector<std::string> rows_after(const std::vector<std::string>& rows, const std::string& marker)
{
    std::vector<std::string> after;
    bool seen = false;
    for (const auto& row : rows) {
        if (seen)
            after.push_back(row);
        else
            seen = row.find(marker) != std::string::npos;
    }
    return after;
}

}  // namespace

class terminal_emulator : public ::testing::TestWithParam<client_kind> {
protected:
    void SetUp() override
    {
        if (!find_tool("tmux"))
            GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
        client_dir = folder.path() / "client";
        upload_dir = folder.path() / "uploads";
        std::filesystem::create_directories(client_dir);
        std::filesystem::create_directories(upload_dir);
        program_options options;
        options.arguments = {"demo", "demo", "--dir", upload_dir.string()};
        host = std::make_unique<program_run>(TARVIK_HOST_BINARY, options);
        ASSERT_TRUE(host->wait_for_output("serving")) << host->output();
        window = std::make_unique<terminal_window>(folder.path());
        std::string command = "env TMPDIR=" + shell_quote(folder.path().string()) + " " +
                              shell_quote(GetParam().binary) + " //./pipe/demo";
        ASSERT_TRUE(window->start(command, client_dir));
    }

    void TearDown() override
    {
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
    }

    // Waits for the menu's prompt as the last thing on the screen.
    bool at_menu()
    {
        return window->wait_for_screen([](const std::string& shown) {
            return shown.size() >= 14 && shown.rfind("Your choice:") != std::string::npos &&
                   shown.find_first_not_of('\n', shown.rfind("Your choice:") + 12) == std::string::npos;
        });
    }

    test_support::scratch_folder folder;
    std::filesystem::path client_dir;
    std::filesystem::path upload_dir;
    std::unique_ptr<program_run> host;
    std::unique_ptr<terminal_window> window;
};

TEST_P(terminal_emulator, shows_the_host_takes_keys_and_moves_files_both_ways)
{
    // The host's form feed cleared the banner away: its page starts at the top.
    ASSERT_TRUE(at_menu()) << window->screen();
    auto rows = window->lines();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], "  tarvik demo host") << window->screen();
    EXPECT_EQ(window->screen().find("Pipe Connected!"), std::string::npos) << window->screen();
    EXPECT_EQ(window->screen().find(GetParam().banner), std::string::npos) << window->screen();

    // A page, then a key and a form feed that clears it.
    window->keys({"p"});
    ASSERT_TRUE(window->wait_for("-- Press any key --")) << window->screen();
    EXPECT_NE(window->screen().find("About this host"), std::string::npos);
    window->keys({"Down"});
    ASSERT_TRUE(at_menu()) << window->screen();
    EXPECT_EQ(window->screen().find("About this host"), std::string::npos) << window->screen();

    // The cursor keys arrive as their control bytes; F1 sends nothing.
    window->keys({"e"});
    ASSERT_TRUE(window->wait_for("Esc or q ends.")) << window->screen();
    window->keys({"Up", "Home", "PageDown", "F1", "x"});
    ASSERT_TRUE(window->wait_for("0x78  'x'")) << window->screen();
    std::vector<std::string> expected = {"  0x17", "  0x11", "  0x06", "  0x78  'x'", ""};
    auto echoed = rows_after(window->lines(), "Esc or q ends.");
    echoed.resize(std::min(echoed.size(), expected.size()));
    EXPECT_EQ(echoed, expected) << window->screen();
    window->keys({"q"});
    ASSERT_TRUE(at_menu()) << window->screen();

    // A download with its progress line; the file lands in the client's folder.
    std::string demo = tarvik_host::demo_file_text();
    window->keys({"d"});
    ASSERT_TRUE(window->wait_for("Download finished: DEMO.TXT")) << window->screen();
    EXPECT_NE(window->screen().find("Receiving \"DEMO.TXT\":"), std::string::npos) << window->screen();
    EXPECT_NE(window->screen().find("Bytes Received: " + std::to_string(demo.size())), std::string::npos)
        << window->screen();
    EXPECT_EQ(read_file(client_dir / "DEMO.TXT"), demo);

    // The same name again goes to a new name, the old file untouched.
    ASSERT_TRUE(at_menu()) << window->screen();
    write_file(client_dir / "DEMO.TXT", "older");
    window->keys({"d"});
    ASSERT_TRUE(window->wait_for("File exists! Renaming target to $EMO.TXT")) << window->screen();
    ASSERT_TRUE(at_menu()) << window->screen();
    EXPECT_EQ(read_file(client_dir / "DEMO.TXT"), "older");
    EXPECT_EQ(read_file(client_dir / "$EMO.TXT"), demo);

    // An upload, its name typed at the host's prompt.
    std::string upload = test_support::every_byte_value(1000);
    write_file(client_dir / "UP.BIN", upload);
    window->keys({"u"});
    ASSERT_TRUE(window->wait_for("Esc goes back):")) << window->screen();
    window->type("UP.BIN");
    window->keys({"Enter"});
    ASSERT_TRUE(window->wait_for("Upload finished: 1000 bytes")) << window->screen();
    EXPECT_NE(window->screen().find("Bytes Sent: 1000"), std::string::npos) << window->screen();
    EXPECT_EQ(read_file(upload_dir / "UP.BIN"), upload);

    // Quitting: the host closes the pipe and the client ends with status 0.
    ASSERT_TRUE(at_menu()) << window->screen();
    window->keys({"q"});
    ASSERT_TRUE(window->wait_for("Broken Pipe!")) << window->screen();
    int status = -1;
    ASSERT_TRUE(window->wait_exit(status)) << window->describe();
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(clients, terminal_emulator,
                         ::testing::Values(client_kind{TARVIK2_BINARY, "TARVIK2 version"},
                                           client_kind{TARVIK_BINARY, "TARVIK version"}),
                         [](const auto& info) { return std::string(info.index == 0 ? "tarvik2" : "tarvik"); });
