// Pipes over SMB as a user meets them: the real tarvik and tarvik2 open
// \\127.0.0.1\PIPE\<name> on the tests' private smbd, which hands the pipe
// to the reference host listening on its np socket. The clients' servers
// file names the server's port, the test user and a credentials file.
#include "smb_client_support.h"
#include "smb_server.h"
#include "smbd_suite.h"

#include "bytes.h"
#include "files.h"
#include "processes.h"
#include "program_run.h"
#include "remote_clients.h"
#include "scratch_folder.h"
#include "shown_texts.h"
#include "wait_limit.h"

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/stream_pattern.h"
#include "host/transcript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using smb_tests::smb_server;
using test_support::client_program;
using test_support::every_byte_value;
using test_support::expect_clean_end;
using test_support::expect_connected;
using test_support::program_run;
using test_support::same_bytes;
using test_support::wait_limit;
using tarvik_host::host_session;
using tarvik_host::show_bytes;

// The last text the clients are expected to print when the connection goes, whichever side ends
// it; the expected outputs below are built from it.
const std::string& BROKEN = test_support::BROKEN_PIPE;

// Each entry pairs the path of a built program with the banner it prints first. The tests loop
// over pointers to these two objects and tell them apart by address, so a copy of TARVIK would be
// taken for the other client.
const client_program TARVIK = {TARVIK_BINARY, test_support::TARVIK_BANNER};
const client_program TARVIK2 = {TARVIK2_BINARY, test_support::TARVIK2_BANNER};

// Each test gets a scratch folder, a client setup that points at the suite's smbd and a pipe name
// of its own. A test that needs another setup writes it over the one made here before it starts a
// client.
class smb_pipes : public smb_tests::smbd_suite {
protected:
    void SetUp() override
    {
        smbd_suite::SetUp();
        // A skip in the base class only returns from the base's SetUp, so it has to be looked for
        // here as well; otherwise the lines below would go on to use a server that may not be
        // there.
        if (IsSkipped())
            return;
        // create_directory makes one level and needs the parent, which scratch_ has already
        // created. Clients look for their setup under config, files are transferred in and out of
        // work, and the shells of the stop test get home as HOME.
        for (const char* sub : {"/home", "/config", "/work"})
            std::filesystem::create_directory(folder_ + sub);
        smb_tests::write_client_setup(config_home(), server());
        name_ = test_support::unique_pipe_name();
    }

    std::string config_home() const { return folder_ + "/config"; }
    std::string argument(const std::string& name) const { return smb_tests::smb_pipe_argument(server(), name); }
    std::string argument() const { return argument(name_); }
    std::string work_path(const std::string& file) const { return folder_ + "/work/" + file; }

    // The host listens in the folder where smbd looks for pipe sockets. Call this before starting
    // a client that should connect: with no host there, the client ends with error 2. The pipe
    // stops being served when the returned object goes.
    std::unique_ptr<tarvik_host::pipe_server> serve(const std::string& name, int instances = 1)
    {
        return std::make_unique<tarvik_host::pipe_server>(name, instances, server().ncalrpc_dir());
    }

    // XDG_CONFIG_HOME leads the client to this test's servers and credentials files rather than to
    // those of the person running the tests.
    std::unique_ptr<program_run> start_client(const client_program& which, const std::string& argument)
    {
        return test_support::start_remote_client(which, folder_, argument, {{"XDG_CONFIG_HOME", config_home()}});
    }

    // Must stay declared before folder_: members are initialized in the order of their
    // declaration, and folder_ takes its path from here.
    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
    std::string name_;
};

// ---- a whole session ---------------------------------------------------------

TEST_F(smb_pipes, a_session_shows_output_carries_keys_and_moves_files_of_every_size_both_ways)
{
    // An empty file, a single byte, a small file, and one of a million bytes that cannot travel in
    // a single small frame.
    const std::size_t sizes[] = {0, 1, 300, 1000000};
    for (const client_program* which : {&TARVIK, &TARVIK2}) {
        SCOPED_TRACE(which->binary);
        // A name for each round, so that the second client cannot meet anything left of the first
        // one's pipe.
        std::string name = name_ + (which == &TARVIK ? "_1" : "_2");
        auto pipe = serve(name);
        auto client = start_client(*which, argument(name));
        auto host = pipe->accept(wait_limit);
        ASSERT_TRUE(host) << client->output() << "\nterminal: " << client->terminal();
        expect_connected(*client, *which);
        // Both flags have to be off once connected: with ICANON on, a key would wait in the
        // terminal for Enter, and with ECHO on it would be shown by the terminal itself.
        termios mode = client->settings_now();
        EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), 0u);

        // Host bytes, a form feed, and the key command.
        ASSERT_TRUE(host->write("Welcome\r\n"));
        ASSERT_TRUE(host->form_feed());
        ASSERT_TRUE(client->wait_for_output("Welcome\r\n\033[2J"));
        // The hex escape stops at the k, which is no hex digit, so these are three keys: o, Escape
        // (0x1b) and k. Each one is asked for by the host before the next is typed, so a lost or
        // doubled key shows at its own place.
        for (char typed : std::string("o\x1bk")) {
            client->type(std::string(1, typed));
            auto key = host->request_key(wait_limit);
            ASSERT_TRUE(key.ok());
            EXPECT_EQ(key.value, static_cast<uint8_t>(typed));
        }

        // The transfers run in a thread of the host's while the client's
        // output (a count line per frame) is read here.
        struct transfer {
            std::string incoming, outgoing, in_name, out_name;
            tarvik_host::transfer_report pushed;
            tarvik_host::pull_report pulled;
        };
        std::vector<transfer> transfers;
        for (std::size_t size : sizes) {
            // Size 300, for example, gives IN300.DAT for the host to push and OUT300.DAT for it to
            // pull. The two reports start empty and are filled in by the host's thread.
            transfer t{every_byte_value(size), tarvik_host::stream_pattern(size, size),
                       "IN" + std::to_string(size) + ".DAT", "OUT" + std::to_string(size) + ".DAT", {}, {}};
            // The file to be pulled must exist before the host asks for it. The one to be pushed
            // is removed, since both rounds share the work folder: without that, the second client
            // could pass on the file the first one had received.
            test_support::write_file(work_path(t.out_name), t.outgoing);
            std::filesystem::remove(work_path(t.in_name));
            transfers.push_back(std::move(t));
        }
        // The thread works on transfers and on the host session by reference. Nothing here may
        // touch either of them until the join below, after which the reports can be read without a
        // lock.
        std::thread host_thread([&] {
            for (transfer& t : transfers) {
                tarvik_host::push_options push;
                push.name = t.in_name;
                push.data = t.incoming;
                t.pushed = tarvik_host::push_file(*host, push);
                tarvik_host::pull_options pull;
                pull.name = t.out_name;
                t.pulled = tarvik_host::pull_file(*host, pull);
            }
            // Written after the last transfer, this line tells the reading side that all of them
            // are over, whether they went well or not.
            host->write("transfers done\r\n");
        });
        // An EXPECT and not an ASSERT: an ASSERT would leave the test before the join, and
        // destroying a thread that is still joinable ends the whole program.
        EXPECT_TRUE(client->wait_for_output("transfers done\r\n"));
        host_thread.join();
        for (const transfer& t : transfers) {
            SCOPED_TRACE(t.in_name);
            EXPECT_EQ(t.pushed.end, tarvik_host::transfer_end::acked) << tarvik_host::to_string(t.pushed.end);
            EXPECT_TRUE(same_bytes(test_support::read_file(work_path(t.in_name)), t.incoming));
            EXPECT_EQ(t.pulled.end, tarvik_host::transfer_end::acked) << tarvik_host::to_string(t.pulled.end);
            EXPECT_TRUE(same_bytes(t.pulled.data, t.outgoing));
        }

        ASSERT_TRUE(host->write("Goodbye\r\n"));
        host->close();
        EXPECT_TRUE(client->wait_for_output("Goodbye\r\n" + BROKEN));
        expect_clean_end(*client);
        // rfind with position 0 can match only at the start, so this checks how the output begins.
        // The whole is not compared, because the count lines of the transfers stand in the middle.
        EXPECT_EQ(client->output().rfind(which->connected() + "Welcome\r\n\033[2J", 0), 0u)
            << show_bytes(client->output().substr(0, 200));
    }
}

// One connection carries both ways at once: keys typed while a long stream
// comes in all arrive, in order, and the stream is shown whole.
TEST_F(smb_pipes, keys_and_a_long_stream_flow_at_once_in_tarvik2)
{
    auto pipe = serve(name_);
    // The client is handed over as a function that starts it, so the shared check decides when
    // that happens; the pipe is served before.
    test_support::expect_keys_during_a_long_stream(*pipe, TARVIK2, [&] { return start_client(TARVIK2, argument()); });
}

// ---- the password -------------------------------------------------------------

// Without a credentials file the password is asked on the terminal, with echo
// off; a mistyped one is asked again. What is typed shows nowhere.
TEST_F(smb_pipes, the_password_is_asked_on_the_terminal_and_shown_nowhere)
{
    smb_tests::client_setup setup;
    setup.credentials = false;
    // Replaces the setup that SetUp wrote, this time without credentials, so that the client has
    // to ask.
    smb_tests::write_client_setup(config_home(), server(), setup);
    const std::string prompt = server().user() + "@" + server().address() + "'s password: ";
    const std::string wrong = "Not-the-one-42";
    auto pipe = serve(name_);
    auto client = start_client(TARVIK2, argument());
    ASSERT_TRUE(client->wait_for_terminal(prompt)) << client->terminal() << show_bytes(client->output());
    EXPECT_EQ(client->settings_now().c_lflag & ECHO, 0u);
    client->type(wrong + "\r");
    // The newline in front keeps the first prompt from being taken for the second, as the first
    // wait looked for the prompt alone.
    ASSERT_TRUE(client->wait_for_terminal("\n" + prompt)) << show_bytes(client->terminal());  // asked again
    client->type(server().password() + "\r");
    auto host = pipe->accept(wait_limit);
    ASSERT_TRUE(host) << client->terminal() << show_bytes(client->output());
    ASSERT_TRUE(host->write("hello\r\n"));
    host->close();
    expect_clean_end(*client);
    EXPECT_EQ(show_bytes(client->output()), show_bytes(TARVIK2.connected() + "hello\r\n" + BROKEN));
    // The refused password counts as a secret too: a mistyped one is often close to the real one.
    for (const std::string& secret : {wrong, server().password()}) {
        EXPECT_EQ(client->terminal().find(secret), std::string::npos) << client->terminal();
        EXPECT_EQ(client->output().find(secret), std::string::npos);
    }
}

// A stop from outside while the password is asked: the shell gets the
// terminal as it was before the question (dash leaves the terminal as a
// stopped job left it, so it shows this; bash puts its own back), and after
// fg the question goes on with echo off and its prompt again; the password
// typed then shows nowhere.
TEST_F(smb_pipes, a_stop_while_the_password_is_asked_gives_the_terminal_back_and_fg_asks_on_unechoed)
{
    struct shell_case {
        const char* binary;
        std::vector<std::string> arguments;
        // True for a shell that leaves the terminal as the stopped job left it. Only there do the
        // settings seen at the shell's prompt tell what the client did, so only there are they
        // compared.
        bool keeps_jobs_settings;
    };
    const shell_case shells[] = {
        {"/bin/dash", {"-i"}, true},
        {"/bin/bash", {"--norc", "--noprofile", "-i"}, false},
    };
    smb_tests::client_setup setup;
    setup.credentials = false;
    smb_tests::write_client_setup(config_home(), server(), setup);
    const std::string prompt = server().user() + "@" + server().address() + "'s password: ";
    for (const shell_case& sh : shells) {
        SCOPED_TRACE(sh.binary);
        const std::string name = name_ + (sh.keeps_jobs_settings ? "_dash" : "_bash");
        auto pipe = serve(name);
        test_support::program_options options;
        options.arguments = sh.arguments;
        // A fixed PS1 gives both shells the same prompt, which the waits below look for.
        options.environment = {{"PS1", "$ "},
                               {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
                               {"HOME", folder_ + "/home"},
                               {"TMPDIR", folder_ + "/work"},
                               {"XDG_CONFIG_HOME", config_home()}};
        options.working_directory = folder_ + "/work";
        program_run shell(sh.binary, options);
        ASSERT_TRUE(shell.wait_for_terminal("$ ")) << show_bytes(shell.terminal());
        // Read at the shell's prompt before the client runs, as the state the client has to give
        // back when it is stopped.
        const termios shells_mode = shell.settings_now();
        // The single quotes keep the shell from taking the backslashes of the pipe's path as
        // escapes.
        shell.type(std::string(TARVIK2_BINARY) + " '" + argument(name) + "'\n");
        ASSERT_TRUE(shell.wait_for_terminal(prompt)) << show_bytes(shell.terminal());
        pid_t client = 0;
        // The shell started the client, so the test does not know its pid and finds it as the
        // process whose parent is the shell.
        for (const auto& [pid, parent] : test_support::parents_of_processes()) {
            if (parent == shell.pid())
                client = pid;
        }
        // Stops the test if no child was found: kill with pid 0 would send the stop signal to the
        // test's own process group.
        ASSERT_GT(client, 0);

        shell.type("half");  // typed, and not yet ended with Enter
        // With echo off the typed text shows nowhere, so there is nothing to wait for but a short
        // time in which it can reach the terminal.
        std::this_thread::sleep_for(50ms);
        const std::size_t before_stop = shell.terminal().size();
        ::kill(client, SIGTSTP);
        // Looks only at what the terminal showed from the given offset on, every 10 ms until the
        // wait limit. The shell's prompt and the password prompt have both been shown before, so a
        // search from the start would succeed at once on the old text.
        auto shown_since = [&](std::size_t from, const std::string& text) {
            for (auto deadline = std::chrono::steady_clock::now() + wait_limit;
                 std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(10ms)) {
                if (shell.terminal().find(text, from) != std::string::npos)
                    return true;
            }
            return false;
        };
        ASSERT_TRUE(shown_since(before_stop, "Stopped")) << show_bytes(shell.terminal());
        ASSERT_TRUE(shown_since(before_stop, "$ ")) << show_bytes(shell.terminal());
        if (sh.keeps_jobs_settings) {
            EXPECT_TRUE(test_support::same_terminal_settings(shell.settings_now(), shells_mode))
                << "the terminal while stopped";
        }

        const std::size_t before_fg = shell.terminal().size();
        shell.type("fg\n");
        ASSERT_TRUE(shown_since(before_fg, prompt)) << "the prompt again; " << show_bytes(shell.terminal());
        // Of the two flags only ICANON may be set: the password is read as a line, unlike the keys
        // of a connected session, where both are off.
        EXPECT_EQ(shell.settings_now().c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ICANON))
            << "echo off and lines on again after fg";
        // Only the password itself is typed, so the login succeeds only if the "half" from before
        // the stop is no longer part of the line.
        shell.type(server().password() + "\r");
        auto host = pipe->accept(wait_limit);
        ASSERT_TRUE(host) << show_bytes(shell.terminal()) << show_bytes(shell.output());
        ASSERT_TRUE(host->write("hello\r\n"));
        ASSERT_TRUE(shell.wait_for_output("hello\r\n")) << show_bytes(shell.output());
        host->close();
        ASSERT_TRUE(shown_since(before_fg, "$ ")) << show_bytes(shell.terminal());
        for (const std::string& secret : {std::string("half"), server().password()}) {
            EXPECT_EQ(shell.terminal().find(secret, before_stop), std::string::npos) << show_bytes(shell.terminal());
            EXPECT_EQ(shell.output().find(secret), std::string::npos);
        }
    }
}

// ---- refusals before the pipe opens ---------------------------------------------

struct refusal_case {
    const char* what;
    // Spoils the setup in one way; it runs after the good setup has been written and before the
    // client starts.
    std::function<void()> arrange;
    // The number in the client's error line: 5 where the login or the credentials fail, 53 where
    // the server cannot be reached or its line in the servers file cannot be read.
    unsigned result;
    std::string told;  // the one line before the error line, without its CR LF
};

TEST_F(smb_pipes, a_refused_login_an_unreachable_server_or_a_bad_setup_is_told_in_one_line)
{
    const std::string cred = config_home() + "/tarvik/cred";
    int closed_port = 0;
    {
        // The inner block ends this server again, which leaves a port number that was free a
        // moment ago and has no listener now, so a connect to it is refused.
        smb_server gone;
        gone.start();
        closed_port = gone.port();
    }
    const refusal_case cases[] = {
        {"a wrong password", [&] {
             smb_tests::client_setup setup;
             setup.password = "Wrong-password-1";
             smb_tests::write_client_setup(config_home(), server(), setup);
         },
         5, server().address() + " refused the login (as TESTSRV\\" + server().user() + ")."},
        {"a credentials file others may read", [&] { ::chmod(cred.c_str(), 0644); }, 5,
         "The credentials file " + cred + " is refused: it must be a file of yours that only you may read (chmod 600)."},
        {"no credentials file where one is named", [&] { std::filesystem::remove(cred); }, 5,
         "Cannot read the credentials file " + cred + ": No such file or directory."},
        {"nothing listening on the port", [&] {
             smb_tests::client_setup setup;
             setup.port = closed_port;
             smb_tests::write_client_setup(config_home(), server(), setup);
         },
         53, "Cannot reach " + server().address() + " on port " + std::to_string(closed_port) + ": Connection refused."},
        {"a servers line that is not one", [&] {
             test_support::write_file(config_home() + "/tarvik/servers", "\n" + server().address() + " smb port\n");
         },
         53, config_home() + "/tarvik/servers, line 2: \"port\" is neither a port (1-65535) nor NAME=VALUE."},
    };
    // The pipe is served through all the cases, so none of the refusals can come from a missing
    // pipe.
    auto pipe = serve(name_);
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the good setup written anew, since the one before may have removed
        // or replaced its files.
        smb_tests::write_client_setup(config_home(), server());
        c.arrange();
        auto client = start_client(TARVIK2, argument());
        EXPECT_EQ(client->wait_exit(), 1);
        EXPECT_EQ(show_bytes(client->output()),
                  show_bytes(TARVIK2.banner + c.told + "\r\nError " + std::to_string(c.result) +
                             " opening named pipe \"" + argument() + "\"\r\n\r\n"));
        EXPECT_TRUE(client->terminal_restored());
    }
    // Waits for nothing: all the clients have exited, so a connection from one of them would be
    // here already.
    EXPECT_FALSE(pipe->accept(0ms)) << "the host was reached";
}

TEST_F(smb_pipes, a_missing_pipe_gives_2_and_a_host_at_its_instance_limit_pipe_busy)
{
    const std::string missing = TARVIK2.banner + "Error 2 opening named pipe \"" + argument() + "\"\r\n\r\n";
    // No host serves name_ yet, which is what makes the pipe missing; the host below must be
    // started after this loop.
    for (const client_program* which : {&TARVIK, &TARVIK2}) {
        SCOPED_TRACE(which->binary);
        auto client = start_client(*which, argument());
        EXPECT_EQ(client->wait_exit(), 1);
        EXPECT_EQ(show_bytes(client->output()),
                  show_bytes(which->banner + "Error 2 opening named pipe \"" + argument() + "\"\r\n\r\n"));
    }
    // The host's one instance is in use: smbd's connect to it is refused.
    auto pipe = serve(name_, 1);
    auto first = start_client(TARVIK2, argument());
    // Accepting the first client makes sure that the only instance is taken before the others try;
    // otherwise one of them might get it.
    auto host = pipe->accept(wait_limit);
    ASSERT_TRUE(host) << first->output();
    expect_connected(*first, TARVIK2);
    for (const client_program* which : {&TARVIK, &TARVIK2}) {
        SCOPED_TRACE(which->binary);
        auto second = start_client(*which, argument());
        EXPECT_EQ(second->wait_exit(), 1);
        EXPECT_EQ(show_bytes(second->output()), show_bytes(which->banner + "Pipe Busy.\r\n"));
    }
    host->close();
    // The refused clients must not have disturbed the first session, which still ends in the usual
    // way.
    expect_clean_end(*first);
}

// ---- ends of a connection ------------------------------------------------------------

struct cut_case {
    const char* what;
    // Ends the connection from one side. It gets all three parties, though each case uses only
    // those it needs.
    std::function<void(host_session&, program_run&, smb_server&)> cut;
    std::string shown;  // after "Pipe Connected!"
};

TEST_F(smb_pipes, the_host_ending_or_smbd_killed_in_the_middle_ends_the_client_with_broken_pipe)
{
    const std::string stream = tarvik_host::stream_pattern(0, 1 << 20);
    // The stream is 1 << 20 = 1048576 bytes long, so the cut at 300000 falls well inside it and
    // 748576 bytes are never to be shown.
    const std::size_t cut_at = 300000;
    const cut_case cases[] = {
        {"the host closes the pipe in the middle of a stream",
         [&](host_session& host, program_run&, smb_server&) {
             // Set before the write, so that the end comes while the stream is being sent. The
             // result of the write is not looked at, as it is not meant to get through.
             host.end_after(cut_at);
             host.write(stream);
         },
         stream.substr(0, cut_at)},
        {"smbd is killed while the client's read waits",
         [&](host_session& host, program_run& client, smb_server& killed) {
             ASSERT_TRUE(host.write("part one\r\n"));
             // Waits until the text has been shown before smbd is killed; otherwise it could be
             // lost on the way and the expected output would depend on timing. A failing ASSERT in
             // here leaves only this function.
             ASSERT_TRUE(client.wait_for_output("part one\r\n"));
             killed.kill();
         },
         "part one\r\n"},
    };
    for (const client_program* which : {&TARVIK, &TARVIK2}) {
        for (const cut_case& c : cases) {
            SCOPED_TRACE(std::string(which->binary) + ": " + c.what);
            // A server of its own, as it may be killed.
            smb_server own;
            own.start();
            // The servers file must name the port of this server and no longer that of the
            // suite's.
            smb_tests::write_client_setup(config_home(), own);
            // The distance from the start of the array is the index of the case, so the second
            // case with tarvik2 gets a name ending in "_1b".
            std::string name = name_ + "_" + std::to_string(&c - cases) + (which == &TARVIK ? "a" : "b");
            tarvik_host::pipe_server pipe(name, 1, own.ncalrpc_dir());
            auto client = start_client(*which, smb_tests::smb_pipe_argument(own, name));
            // The shared check calls its cut with the host and the client only; the lambda adds
            // the server that one of the cases kills.
            test_support::expect_broken_pipe_after_a_cut(
                pipe, *client, *which, [&](host_session& host, program_run& run) { c.cut(host, run, own); }, c.shown);
        }
    }
}

TEST_F(smb_pipes, an_ending_signal_ends_the_session_and_the_host_reads_the_end)
{
    // Served before the client starts; the shared check then takes the session from the connection
    // to its end, on both sides.
    auto pipe = serve(name_);
    auto client = start_client(TARVIK2, argument());
    test_support::expect_ctrl_c_ends_the_session(*pipe, *client, TARVIK2);
}

}  // namespace
