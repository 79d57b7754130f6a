// The shell's job control: a client that is stopped, sent to the background
// and brought back goes on reading the keyboard. While it is in the
// background, a read of the terminal stops it, as it stops any program
// there, rather than losing the terminal for good. A stop from outside
// gives the terminal and the line their settings back for as long as the
// client is stopped; continued, the client sets its own modes again.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>

#include "binaries.h"
#include "host_line.h"
#include "processes.h"

namespace reliability {
namespace {

using tarvik_host::show_bytes;
using tarvik_host::unique_fd;

// Reads from the connection until `byte` came (true) or the limit passed.
bool host_receives(int connection, char byte, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready = {connection, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return false;
        char got[256];
        ssize_t count = ::recv(connection, got, sizeof got, 0);
        if (count <= 0)
            return false;
        if (std::string(got, static_cast<std::size_t>(count)).find(byte) != std::string::npos)
            return true;
    }
}

// ThreadSanitizer's runtime holds a signal back while the thread it came to
// waits in a read, until that read returns: tarvik waits in one on its line,
// so the host sends it a byte there. (tarvik2's main thread waits in a
// sleep, where the handler runs at once.)
#if defined(__SANITIZE_THREAD__)
constexpr bool SIGNALS_WAIT_FOR_A_CALL = true;
#else
constexpr bool SIGNALS_WAIT_FOR_A_CALL = false;
#endif

// Polls until `done` holds or the limit passes (only a hang reaches it).
bool becomes_true(const std::function<bool()>& done, std::chrono::milliseconds limit = wait_limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// The shell's one child, once it has one; 0 when none came.
pid_t only_child_of(pid_t shell)
{
    pid_t child = 0;
    becomes_true([&] {
        std::ifstream children("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
        return static_cast<bool>(children >> child);
    });
    return child;
}

// Whether the process is stopped (state T in /proc).
bool is_stopped(pid_t pid)
{
    std::optional<test_support::process_status> status = test_support::status_of_process(pid);
    return status && status->state == 'T';
}

bool in_client_mode(const termios& mode)
{
    return (mode.c_lflag & (ECHO | ICANON)) == 0 && (mode.c_lflag & ISIG) != 0 && mode.c_cc[VSUSP] == _POSIX_VDISABLE;
}

bool raw_line(const termios& mode)
{
    return (mode.c_lflag & (ECHO | ICANON | ISIG)) == 0 && (mode.c_oflag & OPOST) == 0;
}

class job_control : public binary_runs {};

TEST_F(job_control, a_client_brought_back_to_the_foreground_reads_keys_again)
{
    std::string folder = make_run_folder("run");
    std::string pipe = test_support::unique_pipe_name("jobs");
    unique_fd listener = listen_at(test_support::socket_path(base_.path().string(), pipe));
    ASSERT_TRUE(listener);
    test_support::program_options options;
    options.arguments = {"--norc", "--noprofile", "-i"};
    options.environment = {{"PS1", "$ "}, {"TMPDIR", base_.path().string()}};
    options.working_directory = path_of(folder, "");
    test_support::program_run shell("/bin/bash", options);
    ASSERT_TRUE(shell.wait_for_terminal("$ ", wait_limit));

    shell.type(std::string(TARVIK2.binary) + " '\\\\.\\PIPE\\" + pipe + "'\n");
    unique_fd connection = accept_within(listener.get(), wait_limit);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(shell.wait_for_output(connected_text(TARVIK2), wait_limit)) << show_bytes(shell.output());
    ucred client{};
    socklen_t size = sizeof client;
    ASSERT_EQ(::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &client, &size), 0);
    shell.type("a");
    ASSERT_TRUE(host_receives(connection.get(), 'a', wait_limit));

    ::kill(client.pid, SIGSTOP);
    ASSERT_TRUE(shell.wait_for_terminal("Stopped", wait_limit)) << show_bytes(shell.terminal());
    // In the background, while the shell sleeps and nobody else reads the
    // terminal, a line is typed (the shell has put the terminal back into
    // line mode): the client's read of it stops the client until fg, and
    // the line is the client's after all.
    shell.type("bg; sleep 1; fg\n");
    ASSERT_TRUE(shell.wait_for_output(" &\n", wait_limit)) << show_bytes(shell.output());
    shell.type("x\n");
    EXPECT_TRUE(host_receives(connection.get(), 'x', wait_limit)) << show_bytes(shell.terminal());
    // Back in the foreground, the terminal is in the client's mode again.
    EXPECT_TRUE(becomes_true([&] { return in_client_mode(shell.settings_now()); }));

    // Ends the client, stopped or not; the shell goes with the test.
    ::kill(client.pid, SIGTERM);
    ::kill(client.pid, SIGCONT);
}

// dash leaves the terminal as a stopped job left it; bash puts its own
// settings back, so only dash shows what the client gave back, and bash
// shows whether the client takes its mode again.
struct shell {
    const char* name;
    const char* binary;
    std::vector<std::string> arguments;
    bool keeps_jobs_settings;
};
const shell shells[] = {
    {"dash", "/bin/dash", {"-i"}, true},
    {"bash", "/bin/bash", {"--norc", "--noprofile", "-i"}, false},
};

enum class resume { fg, bg_then_fg };

using stop_case = std::tuple<const shell*, const program*, resume>;

std::string name_of(const stop_case& c)
{
    const auto& [sh, p, how] = c;
    return std::string(sh->name) + "_" + p->name + (how == resume::fg ? "_fg" : "_bg_then_fg");
}

class stop_from_outside : public binary_runs, public testing::WithParamInterface<stop_case> {};

TEST_P(stop_from_outside, gives_the_settings_back_while_stopped_and_takes_its_modes_again)
{
    const auto& [sh, p, how] = GetParam();
    const bool asks_for_keys = p == &TARVIK;  // tarvik reads a key when the host asks
    test_support::host_line line;  // the client's pipe, at the kernel's defaults
    const termios line_before = line.settings();
    std::string folder = make_run_folder("run");
    test_support::program_options options;
    options.arguments = sh->arguments;
    options.environment = {{"PS1", "$ "}, {"TMPDIR", base_.path().string()}};
    options.working_directory = path_of(folder, "");
    test_support::program_run shell(sh->binary, options);
    ASSERT_TRUE(shell.wait_for_terminal("$ ", wait_limit)) << show_bytes(shell.terminal());

    shell.type(std::string(p->binary) + " " + line.device() + "\n");
    ASSERT_TRUE(shell.wait_for_output(connected_text(*p), wait_limit)) << show_bytes(shell.output());
    pid_t client = only_child_of(shell.pid());
    ASSERT_GT(client, 0);
    EXPECT_TRUE(raw_line(line.settings()));
    EXPECT_TRUE(becomes_true([&] { return in_client_mode(shell.settings_now()); }));
    if (asks_for_keys) {
        ASSERT_TRUE(line.write("\xff\x01"));
    }
    shell.type("a");
    ASSERT_EQ(line.read_exact(1), "a");

    // Stopped, then (bg_then_fg) continued in the background and stopped
    // again: each time the line as it was, and the terminal as the shell has
    // it; in the background the client takes its line again, never the
    // terminal. Each time the shell is let know of the stop before the next
    // command (a fg that it takes for a running job's continues nothing);
    // and nothing is typed while the client runs in the background, where a
    // fg would race the client's own stop on reading the terminal.
    // The shell reports a stopped foreground job on the terminal; of a job
    // in the background it learns a moment later, and `jobs` tells when.
    auto shell_reports_stop = [&](bool in_foreground, std::size_t from) {
        if (in_foreground) {
            return becomes_true([&] {
                const std::string& shown = shell.terminal();
                std::size_t stopped = shown.find("Stopped", from);
                return stopped != std::string::npos && shown.find("$ ", stopped) != std::string::npos;
            });
        }
        return becomes_true([&] {
            std::size_t listed = shell.output().size();
            std::size_t prompted = shell.terminal().size();
            shell.type("jobs\n");
            return becomes_true([&] { return shell.terminal().find("$ ", prompted) != std::string::npos; }) &&
                   shell.output().find("Stopped", listed) != std::string::npos;
        });
    };
    for (int stop = 0; stop < (how == resume::fg ? 1 : 2); ++stop) {
        if (stop == 1) {
            shell.type("bg\n");
            EXPECT_TRUE(becomes_true([&] { return !is_stopped(client) && raw_line(line.settings()); }));
            if (sh->keeps_jobs_settings) {
                EXPECT_FALSE(in_client_mode(shell.settings_now()));
            }
        }
        const bool in_foreground = stop == 0;
        std::size_t shown_before = shell.terminal().size();
        ::kill(client, SIGTSTP);
        if (SIGNALS_WAIT_FOR_A_CALL && p == &TARVIK)
            line.write(".");
        ASSERT_TRUE(becomes_true([&] { return is_stopped(client); })) << show_bytes(shell.terminal());
        EXPECT_TRUE(test_support::same_line_settings(line.settings(), line_before)) << "the line while stopped";
        if (sh->keeps_jobs_settings) {
            EXPECT_TRUE(test_support::same_terminal_settings(shell.settings_now(), shell.settings_before()))
                << "the terminal while stopped";
        }
        ASSERT_TRUE(shell_reports_stop(in_foreground, shown_before))
            << show_bytes(shell.terminal()) << "; " << show_bytes(shell.output());
    }
    shell.type("fg\n");
    EXPECT_TRUE(becomes_true([&] { return in_client_mode(shell.settings_now()); }))
        << "the client's mode again; " << show_bytes(shell.terminal());
    EXPECT_TRUE(raw_line(line.settings()));

    // Keys one by one, Up as its control byte, and Ctrl-Z a key like any
    // other.
    const std::string sent = "z\x17\x1a";
    if (asks_for_keys) {
        ASSERT_TRUE(line.write("\xff\x01\xff\x01\xff\x01"));
    }
    shell.type("z");
    EXPECT_EQ(line.read_exact(1), "z");
    shell.type("\x1b[A\x1a");
    EXPECT_EQ(show_bytes(line.read_exact(2)), show_bytes(sent.substr(1)));

    // The end gives the line back. (The terminal's end is the shell's.)
    ::kill(client, SIGTERM);
    EXPECT_TRUE(becomes_true([&] {
        if (::kill(client, 0) != 0 && errno == ESRCH)
            return true;
        ::kill(client, SIGTERM);  // under ThreadSanitizer one may go unhandled
        return false;
    }));
    EXPECT_TRUE(test_support::same_line_settings(line.settings(), line_before)) << "the line after the end";
}

void PrintTo(const stop_case& c, std::ostream* out) { *out << name_of(c); }

INSTANTIATE_TEST_SUITE_P(shells, stop_from_outside,
                         testing::Combine(testing::Values(&shells[0], &shells[1]), testing::Values(&TARVIK, &TARVIK2),
                                          testing::Values(resume::fg, resume::bg_then_fg)),
                         [](const testing::TestParamInfo<stop_case>& info) { return name_of(info.param); });

}  // namespace
}  // namespace reliability
