// tarvik-host served through Samba: the real binary with --samba listens
// where the tests' private smbd hands pipes over, and Debian's libsmbclient
// opens \\127.0.0.1\PIPE\name as an SMB client of another maker would.
#include "smb_server.h"
#include "smbd_suite.h"
#include "smbc_pipe.h"

#include "host/stream_pattern.h"

#include "bytes.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "wait_limit.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

using namespace std::string_literals;
using smb_tests::smb_server;
using smb_tests::smbc_pipe;
using test_support::program_options;
using test_support::program_run;
using test_support::wait_limit;

const std::string KEY_REQUEST = "\xFF\x01";

class samba_host : public smb_tests::smbd_suite {
protected:
    void SetUp() override
    {
        smbd_suite::SetUp();
        if (IsSkipped())
            return;
        name_ = test_support::unique_pipe_name();
    }

    const std::string& name() const { return name_; }

    // Starts tarvik-host MODE <name> --samba <ncalrpc dir> ARGUMENTS and
    // waits until it serves.
    void start_host(const std::string& mode, const std::vector<std::string>& arguments, const std::string& as = "")
    {
        program_options options;
        options.arguments = {mode, as.empty() ? name_ : as, "--samba", server().ncalrpc_dir()};
        options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
        host_ = std::make_unique<program_run>(TARVIK_HOST_BINARY, options);
        ASSERT_TRUE(host_->wait_for_output("serving")) << host_->output();
    }
    program_run& host() { return *host_; }

    // Opens the pipe, again while the host's one instance is still busy
    // with a client that has just gone.
    std::unique_ptr<smbc_pipe> open_when_free(const std::string& pipe)
    {
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        for (;;) {
            // Refused while every instance is busy; missing for the moment in
            // which a host that frees one binds its listener afresh.
            auto client = std::make_unique<smbc_pipe>(server(), pipe);
            bool waiting = client->open_error() == ECONNREFUSED || client->open_error() == ENOENT;
            if (!waiting || std::chrono::steady_clock::now() > deadline)
                return client;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Reads one byte at a time until `marker` has come; all that came.
    static std::string read_until(smbc_pipe& client, const std::string& marker)
    {
        std::string bytes;
        while (bytes.size() < marker.size() || bytes.compare(bytes.size() - marker.size(), marker.size(), marker) != 0) {
            std::string one = client.read_exact(1);
            if (one.empty())
                break;
            bytes += one;
        }
        return bytes;
    }

    test_support::scratch_folder folder_;

private:
    std::string name_;
    std::unique_ptr<program_run> host_;
};

}  // namespace

TEST_F(samba_host, keys_and_host_commands_cross_smbd_both_ways)
{
    start_host("keys", {"3"});
    EXPECT_NE(host().output().find(server().pipe_socket(name())), std::string::npos) << host().output();
    smbc_pipe client(server(), name());
    ASSERT_EQ(client.open_error(), 0) << std::strerror(client.open_error()) << "\n" << host().output();
    for (char key : {'a', '\x1B', '\xFF'}) {
        EXPECT_EQ(client.read_exact(2), KEY_REQUEST);
        EXPECT_TRUE(client.write(std::string(1, key)));
    }
    EXPECT_EQ(host().wait_exit(), 0) << host().output();
    EXPECT_NE(host().output().find("61\n1B\nFF\n"), std::string::npos) << host().output();
    // The host has closed the pipe.
    EXPECT_EQ(client.read_exact(1), "");
    EXPECT_EQ(client.last_error(), EPIPE);
}

TEST_F(samba_host, host_bytes_reach_the_client_byte_for_byte)
{
    for (size_t size : {size_t(0), size_t(1), size_t(300), size_t(1000000)}) {
        SCOPED_TRACE(size);
        start_host("stream", {std::to_string(size)});
        smbc_pipe client(server(), name());
        ASSERT_EQ(client.open_error(), 0) << std::strerror(client.open_error());
        EXPECT_TRUE(test_support::same_bytes(client.read_exact(size), tarvik_host::stream_pattern(0, size)));
        EXPECT_EQ(host().wait_exit(), 0) << host().output();
        EXPECT_EQ(client.read_exact(1), "");
        EXPECT_EQ(client.last_error(), EPIPE);
    }
}

TEST_F(samba_host, a_name_in_any_case_reaches_the_host_of_that_name)
{
    start_host("stream", {"5"}, "Mixed_Case");
    EXPECT_TRUE(std::filesystem::exists(server().pipe_socket("mixed_case")));
    smbc_pipe client(server(), "MIXED_case");
    ASSERT_EQ(client.open_error(), 0) << std::strerror(client.open_error());
    EXPECT_EQ(client.read_exact(5), "ABCDE");
    EXPECT_EQ(host().wait_exit(), 0);
}

TEST_F(samba_host, serve_runs_the_command_for_a_client_through_smbd)
{
    start_host("serve", {"--keys", "flow", "--", "/bin/sh", "-c", "echo hello; read line; echo \"got $line\""});
    smbc_pipe client(server(), name());
    ASSERT_EQ(client.open_error(), 0) << std::strerror(client.open_error()) << "\n" << host().output();
    EXPECT_EQ(client.read_exact(7), "hello\r\n");
    EXPECT_TRUE(client.write("abc\r"));
    // The terminal's echo, then the command's answer.
    EXPECT_EQ(client.read_exact(5 + 9), "abc\r\ngot abc\r\n");
    host().send_signal(SIGTERM);
    EXPECT_EQ(host().wait_exit(), 0);
}

TEST_F(samba_host, the_demo_shows_its_menu_and_answers_keys)
{
    start_host("demo", {"--dir", folder_.path().string()});
    smbc_pipe client(server(), name());
    ASSERT_EQ(client.open_error(), 0) << std::strerror(client.open_error());
    std::string menu = read_until(client, KEY_REQUEST);
    EXPECT_EQ(menu.substr(0, 1), "\x0C");
    EXPECT_NE(menu.find("Your choice: "), std::string::npos) << menu;
    EXPECT_TRUE(client.write("e"));
    read_until(client, KEY_REQUEST);
    EXPECT_TRUE(client.write("A"));
    EXPECT_EQ(read_until(client, KEY_REQUEST), "  0x41  'A'\r\n" + KEY_REQUEST);
    host().send_signal(SIGTERM);
    EXPECT_EQ(host().wait_exit(), 0);
}

TEST_F(samba_host, a_host_at_its_instance_limit_refuses_until_one_frees)
{
    start_host("serve", {"--instances", "1", "--keys", "flow", "--", "/bin/sh", "-c", "echo hello; read line"});
    auto first = std::make_unique<smbc_pipe>(server(), name());
    ASSERT_EQ(first->open_error(), 0) << std::strerror(first->open_error());
    EXPECT_EQ(first->read_exact(7), "hello\r\n");

    smbc_pipe refused(server(), name());
    EXPECT_EQ(refused.open_error(), ECONNREFUSED) << std::strerror(refused.open_error());
    EXPECT_TRUE(std::filesystem::exists(server().pipe_socket(name())));

    first.reset();
    auto later = open_when_free(name());
    ASSERT_EQ(later->open_error(), 0) << std::strerror(later->open_error()) << "\n" << host().output();
    EXPECT_EQ(later->read_exact(7), "hello\r\n");
    host().send_signal(SIGTERM);
    EXPECT_EQ(host().wait_exit(), 0);
}

TEST_F(samba_host, no_host_or_a_host_that_ended_is_no_such_pipe)
{
    smbc_pipe nobody(server(), name());
    EXPECT_EQ(nobody.open_error(), ENOENT);

    start_host("demo", {"--dir", folder_.path().string()});
    host().send_signal(SIGTERM);
    EXPECT_EQ(host().wait_exit(), 0);
    EXPECT_FALSE(std::filesystem::exists(server().pipe_socket(name())));
    smbc_pipe gone(server(), name());
    EXPECT_EQ(gone.open_error(), ENOENT);
}

TEST_F(samba_host, the_host_ending_mid_session_ends_the_clients_pipe)
{
    start_host("serve", {"--keys", "flow", "--", "/bin/sh", "-c", "echo hello; read line"});
    smbc_pipe client(server(), name());
    ASSERT_EQ(client.open_error(), 0);
    EXPECT_EQ(client.read_exact(7), "hello\r\n");
    host().send_signal(SIGKILL);
    host().wait_exit();
    EXPECT_EQ(client.read_exact(1), "");
    // smbd answers PIPE_DISCONNECTED, which libsmbclient gives as EPIPE.
    EXPECT_EQ(client.last_error(), EPIPE);
    EXPECT_FALSE(client.write("x"));
    EXPECT_EQ(client.last_error(), EPIPE);
}

// What docs/PLATFORM-samba.md asks of smb.conf: without "restrict anonymous
// = 2", an anonymous login, and with "map to guest = bad user" (Debian's
// smb.conf) a user name smbd does not know, reach the host as well.
TEST(samba_logins, anonymous_and_guest_logins_reach_the_host_unless_restricted)
{
    if (std::string why = smb_tests::smbd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    struct row {
        std::vector<std::string> lines;
        bool strangers_admitted;
    };
    const row rows[] = {
        {{"map to guest = bad user"}, true},
        {{"map to guest = bad user", "restrict anonymous = 2"}, false},
        {{"map to guest = never", "restrict anonymous = 2"}, false},
    };
    test_support::scratch_folder folder;
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.lines));
        smb_tests::smb_settings settings;
        settings.more_lines = r.lines;
        smb_server server(settings);
        server.start();
        program_options options;
        options.arguments = {"demo", "logins", "--samba", server.ncalrpc_dir(), "--instances", "3"};
        program_run host(TARVIK_HOST_BINARY, options);
        ASSERT_TRUE(host.wait_for_output("serving")) << host.output();

        smb_tests::smbc_login anonymous;
        anonymous.anonymous = true;
        smb_tests::smbc_login stranger;
        stranger.user = "nobody-known-here";
        stranger.password = "whatever";
        for (const smb_tests::smbc_login& login : {anonymous, stranger}) {
            smbc_pipe client(server, "logins", login);
            if (r.strangers_admitted) {
                EXPECT_EQ(client.open_error(), 0) << std::strerror(client.open_error());
            } else {
                EXPECT_EQ(client.open_error(), EACCES) << std::strerror(client.open_error());
            }
        }
        smbc_pipe user(server, "logins");
        EXPECT_EQ(user.open_error(), 0) << std::strerror(user.open_error());
        host.send_signal(SIGTERM);
        EXPECT_EQ(host.wait_exit(), 0);
    }
}
