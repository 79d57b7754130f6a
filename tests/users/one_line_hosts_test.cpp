// The one-line hosts that the manual pages show, run with socat as written
// there (the socket in the test's own folder instead of /tmp).
#include "program_run.h"
#include "scratch_folder.h"
#include "user_tools.h"

#include <signal.h>

#include <gtest/gtest.h>

using namespace users_test;
using test_support::program_options;
using test_support::program_run;

namespace {

const char* const yesno_script =
    "#!/bin/sh\n"
    "printf 'Continue (y/n)? \\377\\001'\n"
    "key=$(head -c1)\n"
    "printf '\\r\\nYou pressed %s.\\r\\n' \"$key\"\n";

const char* const menu_script =
    "#!/bin/sh\n"
    "echo \"What is your name?\"\n"
    "read name\n"
    "echo \"Hello, $name.\"\n";

}  // namespace

class one_line_hosts : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto found = find_tool("socat");
        if (!found)
            GTEST_SKIP() << "socat is not installed (Debian package socat)";
        socat = *found;
    }

    void TearDown() override
    {
        if (host) {
            host->send_signal(SIGTERM);
            host->wait_exit();
        }
    }

    // Starts socat with the listening address for `name` and `other`.
    void serve(const std::string& name, const std::string& listen_options, const std::string& other)
    {
        std::string socket = folder.socket(name);
        program_options how;
        how.arguments = {"UNIX-LISTEN:" + socket + listen_options, other};
        how.working_directory = folder.path().string();
        host = std::make_unique<program_run>(socat, how);
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(socket); })) << host->output();
    }

    std::unique_ptr<program_run> client(const char* binary, const std::string& name)
    {
        program_options how;
        how.arguments = {"//./pipe/" + name};
        how.working_directory = folder.path().string();
        return std::make_unique<program_run>(binary, how);
    }

    test_support::scratch_folder folder;
    std::string socat;
    std::unique_ptr<program_run> host;
};

TEST_F(one_line_hosts, a_host_that_asks_for_a_key_serves_both_clients)
{
    write_file(folder.path() / "yesno.sh", yesno_script, true);
    serve("yesno", ",fork", "EXEC:./yesno.sh");
    for (const char* binary : {TARVIK_BINARY, TARVIK2_BINARY}) {
        SCOPED_TRACE(binary);
        auto user = client(binary, "yesno");
        ASSERT_TRUE(user->wait_for_output("Continue (y/n)? ")) << user->output();
        user->type("y");
        EXPECT_TRUE(user->wait_for_output("You pressed y.\r\nBroken Pipe!")) << user->output();
        EXPECT_EQ(user->wait_exit(), 0);
    }
}

TEST_F(one_line_hosts, a_host_that_shows_a_file_ends_its_lines_with_cr_lf)
{
    write_file(folder.path() / "motd", "Welcome to the host.\nBe nice.\n");
    serve("motd", ",fork,crlf", "OPEN:" + (folder.path() / "motd").string());
    auto user = client(TARVIK2_BINARY, "motd");
    EXPECT_TRUE(user->wait_for_output("Pipe Connected!\r\nWelcome to the host.\r\nBe nice.\r\nBroken Pipe!"))
        << user->output();
    EXPECT_EQ(user->wait_exit(), 0);
}

TEST_F(one_line_hosts, a_script_on_a_pseudo_terminal_serves_the_two_thread_client)
{
    write_file(folder.path() / "menu.sh", menu_script, true);
    serve("menu", ",fork", "EXEC:./menu.sh,pty,setsid,ctty,stderr");
    auto user = client(TARVIK2_BINARY, "menu");
    ASSERT_TRUE(user->wait_for_output("What is your name?\r\n")) << user->output();
    user->type("Ann\r");
    EXPECT_TRUE(user->wait_for_output("Hello, Ann.\r\n")) << user->output();
    EXPECT_TRUE(user->wait_for_output("Broken Pipe!")) << user->output();
    EXPECT_EQ(user->wait_exit(), 0);
}
