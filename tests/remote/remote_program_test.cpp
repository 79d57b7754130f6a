// Remote pipes as a user meets them: the real tarvik and tarvik2 binaries
// open \\bbs-test\PIPE\<name>, where bbs-test is an alias in the ssh
// configuration of a HOME of the test's own, for a real OpenSSH server on a
// loopback port; the reference host serves /tmp/CoreFxPipe_<name> on the
// "server" side (this machine).
#include "bytes.h"
#include "files.h"
#include "program_run.h"
#include "remote_clients.h"
#include "remote_support.h"
#include "scratch_folder.h"
#include "shown_texts.h"

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/stream_pattern.h"
#include "host/transcript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using test_support::client_program;
using test_support::every_byte_value;
using test_support::expect_clean_end;
using test_support::expect_connected;
using test_support::program_run;
using test_support::same_bytes;
using remote_tests::wait_limit;
using tarvik_host::host_session;
using tarvik_host::show_bytes;

const std::string ALIAS = "bbs-test";
const std::string PASSPHRASE = "open sesame";
const std::string& BROKEN = test_support::BROKEN_PIPE;

const client_program TARVIK = {TARVIK_BINARY, test_support::TARVIK_BANNER};
const client_program TARVIK2 = {TARVIK2_BINARY, test_support::TARVIK2_BANNER};

class remote_pipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!remote_tests::sshd_installed())
            GTEST_SKIP() << remote_tests::SSHD_MISSING;
        for (const char* sub : {"/home", "/home/.ssh", "/keys", "/work"})
            std::filesystem::create_directory(folder_ + sub);
        remote_tests::make_key(key("client"));
        remote_tests::make_key(key("stranger"));
        remote_tests::make_key(key("locked"), PASSPHRASE);

        server_ = std::make_unique<remote_tests::ssh_server>(folder_ + "/server");
        server_->start({test_support::read_file(key("client") + ".pub"),
                        test_support::read_file(key("locked") + ".pub")});
        write_known_hosts(server_->host_public_key());
        write_config("IdentityFile " + key("client"));

        pipe_name_ = test_support::unique_pipe_name();

        // The reference host serves the pipe where a host on the server
        // would: in /tmp. The scratch folder puts TMPDIR back.
        ::setenv("TMPDIR", "/tmp", 1);
    }

    void TearDown() override
    {
        if (HasFailure() && server_)
            std::cerr << "sshd log:\n" << server_->log();
        server_.reset();
    }

    std::string key(const std::string& name) const { return folder_ + "/keys/" + name; }
    std::string home() const { return folder_ + "/home"; }
    std::string known_hosts() const { return home() + "/.ssh/known_hosts"; }
    std::string known_hosts_line(const std::string& public_key) const { return server_->known_hosts_line(public_key); }
    void write_known_hosts(const std::string& public_key) const
    {
        test_support::write_file(known_hosts(), known_hosts_line(public_key));
    }
    // The alias and how to reach it; `lines` add to or override it.
    void write_config(const std::string& lines, int port = 0) const
    {
        test_support::write_file(home() + "/.ssh/config", server_->config_entry(ALIAS, lines, port));
    }

    std::string pipe_argument(const std::string& name) const { return "\\\\" + ALIAS + "\\PIPE\\" + name; }
    std::string pipe_argument() const { return pipe_argument(pipe_name_); }
    std::string work_path(const std::string& file) const { return folder_ + "/work/" + file; }

    std::unique_ptr<program_run> start_client(const client_program& which,
                                              const std::map<std::string, std::string>& extra = {},
                                              std::optional<std::string> argument = std::nullopt)
    {
        return test_support::start_remote_client(which, folder_, argument.value_or(pipe_argument()), extra);
    }

    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
    std::string pipe_name_;
    std::unique_ptr<remote_tests::ssh_server> server_;
};

// ---- a whole session ---------------------------------------------------------

TEST_F(remote_pipes, a_session_shows_output_carries_keys_and_moves_files_both_ways)
{
    const std::string incoming = every_byte_value(70000);
    const std::string outgoing = every_byte_value(50000);
    for (const client_program* which : {&TARVIK, &TARVIK2}) {
        SCOPED_TRACE(which->binary);
        std::string name = pipe_name_ + (which == &TARVIK ? "_1" : "_2");
        test_support::write_file(work_path("OUT.DAT"), outgoing);
        std::filesystem::remove(work_path("IN.DAT"));

        tarvik_host::pipe_server server(name);
        auto client = start_client(*which, {}, pipe_argument(name));
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host) << client->terminal();
        expect_connected(*client, *which);

        // Terminal mode holds from the open on.
        termios mode = client->settings_now();
        EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), 0u);
        EXPECT_EQ(mode.c_oflag & OPOST, 0u);

        ASSERT_TRUE(host->write("Welcome\r\n"));
        ASSERT_TRUE(client->wait_for_output("Welcome\r\n"));
        for (char typed : std::string("ok")) {
            client->type(std::string(1, typed));
            auto key = host->request_key(wait_limit);
            ASSERT_TRUE(key.ok());
            EXPECT_EQ(key.value, static_cast<uint8_t>(typed));
        }

        tarvik_host::push_options push;
        push.name = "IN.DAT";
        push.data = incoming;
        auto pushed = tarvik_host::push_file(*host, push);
        EXPECT_EQ(pushed.end, tarvik_host::transfer_end::acked) << tarvik_host::to_string(pushed.end);
        EXPECT_TRUE(same_bytes(test_support::read_file(work_path("IN.DAT")), incoming));

        tarvik_host::pull_options pull;
        pull.name = "OUT.DAT";
        auto pulled = tarvik_host::pull_file(*host, pull);
        EXPECT_EQ(pulled.end, tarvik_host::transfer_end::acked) << tarvik_host::to_string(pulled.end);
        EXPECT_TRUE(same_bytes(pulled.data, outgoing));

        ASSERT_TRUE(host->write("Goodbye\r\n"));
        host->close();
        EXPECT_TRUE(client->wait_for_output("Goodbye\r\n" + BROKEN));
        expect_clean_end(*client);
        const std::string& output = client->output();
        EXPECT_EQ(output.rfind(which->connected() + "Welcome\r\n", 0), 0u) << show_bytes(output.substr(0, 200));
    }
}

// The two threads of tarvik2 read and write the channel at once: keys typed
// while a long stream comes in all arrive, in order, and the stream is
// shown whole.
TEST_F(remote_pipes, keys_and_a_long_stream_flow_at_once_in_tarvik2)
{
    tarvik_host::pipe_server server(pipe_name_);
    test_support::expect_keys_during_a_long_stream(server, TARVIK2, [&] { return start_client(TARVIK2); });
}

// ---- logging in ----------------------------------------------------------------

enum class login_way { identity_file, default_key, agent, passphrase };

struct login_case {
    const char* what;
    login_way way;
};

TEST_F(remote_pipes, every_way_to_log_in_opens_the_pipe)
{
    const login_case cases[] = {
        {"the identity file of the alias", login_way::identity_file},
        {"the default key in HOME's .ssh", login_way::default_key},
        {"a key held by the agent", login_way::agent},
        {"an encrypted key, its passphrase typed at the prompt", login_way::passphrase},
    };
    for (const login_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string default_key = home() + "/.ssh/id_ed25519";
        std::filesystem::remove(default_key);
        std::filesystem::remove(default_key + ".pub");
        std::map<std::string, std::string> environment;
        std::unique_ptr<remote_tests::ssh_agent> agent;
        switch (c.way) {
        case login_way::identity_file:
            write_config("IdentityFile " + key("client"));
            break;
        case login_way::default_key:
            write_config("");
            std::filesystem::copy_file(key("client"), default_key);
            std::filesystem::copy_file(key("client") + ".pub", default_key + ".pub");
            break;
        case login_way::agent:
            write_config("");
            agent = std::make_unique<remote_tests::ssh_agent>(folder_ + "/agent.sock");
            agent->add(key("client"));
            environment["SSH_AUTH_SOCK"] = agent->socket_path();
            break;
        case login_way::passphrase:
            write_config("IdentityFile " + key("locked"));
            break;
        }

        std::string name = pipe_name_ + "_" + std::to_string(&c - cases);
        tarvik_host::pipe_server server(name);
        auto client = start_client(TARVIK2, environment, pipe_argument(name));
        if (c.way == login_way::passphrase) {
            ASSERT_TRUE(client->wait_for_terminal("Enter passphrase for key '" + key("locked") + "': "))
                << client->terminal();
            client->type(PASSPHRASE + "\r");
        }
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host) << client->terminal();
        ASSERT_TRUE(host->write("hello\r\n"));
        host->close();
        expect_clean_end(*client);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(TARVIK2.connected() + "hello\r\n" + BROKEN));
        // What was typed at the prompt is not shown.
        EXPECT_EQ(client->terminal().find(PASSPHRASE), std::string::npos);
    }
}

// Ctrl-C at a question ends the client as before a connection (status 1),
// with echo back on.
TEST_F(remote_pipes, an_interrupt_at_the_passphrase_prompt_puts_the_terminal_back)
{
    write_config("IdentityFile " + key("locked"));
    auto client = start_client(TARVIK2);
    ASSERT_TRUE(client->wait_for_terminal("Enter passphrase for key")) << client->terminal();
    EXPECT_EQ(client->settings_now().c_lflag & ECHO, 0u);
    client->type("\x03");
    EXPECT_EQ(client->wait_exit(), 1);
    EXPECT_TRUE(client->terminal_restored());
    EXPECT_EQ(show_bytes(client->output()), show_bytes(TARVIK2.banner));
}

// ---- refusals before the pipe opens ---------------------------------------------

struct refusal_case {
    const char* what;
    std::function<void()> arrange;
    unsigned result;
    std::vector<std::string> told;  // on standard output, before the error line
};

TEST_F(remote_pipes, a_server_not_trusted_or_not_trusting_is_refused_with_what_to_do)
{
    const std::string stranger_key = test_support::read_file(key("stranger") + ".pub");
    const std::string to_accept = "connect once with \"ssh " + ALIAS + "\" to check and accept it";
    const refusal_case cases[] = {
        {"an unknown host key", [&] { test_support::write_file(known_hosts(), ""); }, 5,
         {"The host key of " + ALIAS + " (ssh-ed25519 SHA256:", "is not known", to_accept}},
        {"no known_hosts at all", [&] { std::filesystem::remove(known_hosts()); }, 5, {"is not known", to_accept}},
        {"a changed host key", [&] { write_known_hosts(stranger_key); }, 5,
         {"is not the one known for it", "remove the old one from ~/.ssh/known_hosts", to_accept}},
        {"a key the server does not accept", [&] { write_config("IdentityFile " + key("stranger")); }, 5,
         {ALIAS + " refused the login (as " + remote_tests::current_user() + ")"}},
        {"nothing listens at the address", [&] { write_config("IdentityFile " + key("client"), 1); }, 53,
         {"Cannot reach " + ALIAS + ": "}},
    };
    tarvik_host::pipe_server server(pipe_name_);
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_known_hosts(server_->host_public_key());
        write_config("IdentityFile " + key("client"));
        c.arrange();
        bool had_known_hosts = std::filesystem::exists(known_hosts());
        std::string known_before = test_support::read_file(known_hosts());

        auto client = start_client(TARVIK2);
        EXPECT_EQ(client->wait_exit(), 1);
        // The banner, the notice (one line), the open's error: all on
        // standard output, as every message of the clients.
        const std::string& output = client->output();
        const std::string error_line =
            "Error " + std::to_string(c.result) + " opening named pipe \"" + pipe_argument() + "\"\r\n\r\n";
        EXPECT_TRUE(output.starts_with(TARVIK2.banner)) << show_bytes(output);
        EXPECT_TRUE(output.ends_with("\r\n" + error_line)) << show_bytes(output);
        std::string notice = output.substr(std::min(output.size(), TARVIK2.banner.size()));
        notice.resize(notice.size() >= error_line.size() ? notice.size() - error_line.size() : 0);
        EXPECT_EQ(notice.find("\r\n"), notice.size() - 2) << show_bytes(notice);
        for (const std::string& text : c.told) {
            EXPECT_NE(notice.find(text), std::string::npos) << text << "\nstandard output: " << show_bytes(output);
            EXPECT_EQ(client->terminal().find(text), std::string::npos) << text << " also on the terminal";
        }
        EXPECT_TRUE(client->terminal_restored());
        // A key is never accepted behind the user's back.
        EXPECT_EQ(std::filesystem::exists(known_hosts()), had_known_hosts);
        EXPECT_EQ(test_support::read_file(known_hosts()), known_before);
    }
    EXPECT_FALSE(server.accept(0ms)) << "the host was reached";
}

// ---- the pipe on the server --------------------------------------------------------

// A socket bound and listening at path on the server, with a backlog;
// busy: stopped with shutdown(SHUT_RD) as a host with every instance in use
// stops it. Closed, it leaves its socket file behind.
int listener_at(const std::string& path, bool busy)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0 ||
        (busy && ::shutdown(fd, SHUT_RD) != 0)) {
        ADD_FAILURE() << "listener at " << path;
    }
    return fd;
}

TEST_F(remote_pipes, a_missing_or_dead_remote_pipe_gives_2_and_a_busy_one_pipe_busy)
{
    const std::string socket = "/tmp/CoreFxPipe_" + pipe_name_;
    const std::string missing =
        TARVIK2.banner + "Error 2 opening named pipe \"" + pipe_argument() + "\"\r\n\r\n";
    struct pipe_case {
        const char* what;
        std::function<int()> arrange;  // a descriptor to close afterwards, or -1
        std::string shown;
    } cases[] = {
        {"no pipe of that name on the server", [] { return -1; }, missing},
        {"the pipe's only instance is in use", [&] { return listener_at(socket, true); },
         TARVIK2.banner + "Pipe Busy.\r\n"},
        {"a socket file left by a host that ended",
         [&] {
             ::close(listener_at(socket, false));
             return -1;
         },
         missing},
        {"a file where the socket should be",
         [&] {
             test_support::write_file(socket, "x");
             return -1;
         },
         missing},
    };
    for (const pipe_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(socket);
        int held = c.arrange();
        auto client = start_client(TARVIK2);
        EXPECT_EQ(client->wait_exit(), 1);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(c.shown));
        EXPECT_TRUE(client->terminal_restored());
        if (held >= 0)
            ::close(held);
    }
    std::filesystem::remove(socket);
}

// ---- ends of a connection ------------------------------------------------------------

struct cut_case {
    const char* what;
    test_support::connection_cut cut;
    std::string shown;  // after "Pipe Connected!"
};

TEST_F(remote_pipes, a_connection_ending_in_the_middle_ends_the_client_with_broken_pipe)
{
    const std::string stream = tarvik_host::stream_pattern(0, 1 << 20);
    const std::size_t cut_at = 300000;
    const cut_case cases[] = {
        {"the host closes the pipe in the middle of a stream",
         [&](host_session& host, program_run&) {
             host.end_after(cut_at);
             host.write(stream);
         },
         stream.substr(0, cut_at)},
        {"the SSH server goes away",
         [&](host_session& host, program_run& client) {
             ASSERT_TRUE(host.write("part one\r\n"));
             ASSERT_TRUE(client.wait_for_output("part one\r\n"));
             server_->end_connections();
         },
         "part one\r\n"},
    };
    for (const client_program* which : {&TARVIK, &TARVIK2}) {
        for (const cut_case& c : cases) {
            SCOPED_TRACE(std::string(which->binary) + ": " + c.what);
            std::string name = pipe_name_ + "_" + std::to_string(&c - cases) + (which == &TARVIK ? "a" : "b");
            tarvik_host::pipe_server server(name);
            auto client = start_client(*which, {}, pipe_argument(name));
            test_support::expect_broken_pipe_after_a_cut(server, *client, *which, c.cut, c.shown);
        }
    }
}

TEST_F(remote_pipes, an_ending_signal_closes_the_channel_and_the_host_reads_the_end)
{
    tarvik_host::pipe_server server(pipe_name_);
    auto client = start_client(TARVIK2);
    test_support::expect_ctrl_c_ends_the_session(server, *client, TARVIK2);
}

}  // namespace
