// Terminal mode, its restoring, the keyboard and the console's write-out
// before a wait, each with the probe running under a real pseudo-terminal
// that is its controlling terminal; and a line to the host that is a
// terminal device, given back on every end.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host_line.h"
#include "program_run.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

using test_support::program_options;
using test_support::program_run;

// The probe, with a pipe host whose end the test holds once the probe has
// connected (when the mode connects).
class connected_probe {
public:
    explicit connected_probe(const std::string& mode, bool connects = true)
        : host_(socket_path(folder_.path(), "tty")),
          run_(PLATFORM_PROBE, options(mode))
    {
        if (connects)
            connection_ = host_.accept();
    }
    ~connected_probe()
    {
        if (connection_ >= 0)
            ::close(connection_);
    }

    program_run& run() { return run_; }
    int connection() const { return connection_; }

private:
    static program_options options(const std::string& mode)
    {
        program_options o;
        o.arguments = {mode, "\\\\.\\PIPE\\tty"};
        return o;
    }

    scratch_folder folder_;
    pipe_host host_;
    program_run run_;
    int connection_ = -1;
};

void expect_terminal_mode(const termios& mode, const termios& before)
{
    EXPECT_EQ(mode.c_lflag & ECHO, 0u);
    EXPECT_EQ(mode.c_lflag & ICANON, 0u);
    EXPECT_NE(mode.c_lflag & ISIG, 0u);
    EXPECT_EQ(mode.c_cc[VMIN], 1);
    EXPECT_EQ(mode.c_cc[VTIME], 0);
    for (tcflag_t translation : {ICRNL, INLCR, IGNCR, ISTRIP, IXON})
        EXPECT_EQ(mode.c_iflag & translation, 0u) << "input flag " << translation;
    EXPECT_EQ(mode.c_oflag & OPOST, 0u);
    EXPECT_EQ(mode.c_cc[VINTR], before.c_cc[VINTR]);
    EXPECT_NE(mode.c_cc[VINTR], _POSIX_VDISABLE);
    for (int character : {VSUSP, VQUIT, VLNEXT, VDISCARD})
        EXPECT_EQ(mode.c_cc[character], _POSIX_VDISABLE) << "control character " << character;
}

TEST(terminal_mode, is_set_while_connected_and_restored_on_every_end)
{
    struct ending {
        const char* how;
        std::function<void(connected_probe&)> end;
        int status;
    } endings[] = {
        {"DosExit", [](connected_probe& p) { write_all(p.connection(), "4"); }, 4},
        {"exit()", [](connected_probe& p) { write_all(p.connection(), "r"); }, 2},
        {"typed Ctrl-C", [](connected_probe& p) { p.run().type("\x03"); }, 0},
        {"SIGINT", [](connected_probe& p) { p.run().send_signal(SIGINT); }, 0},
        {"SIGTERM", [](connected_probe& p) { p.run().send_signal(SIGTERM); }, 0},
        {"SIGHUP", [](connected_probe& p) { p.run().send_signal(SIGHUP); }, 0},
        {"SIGQUIT", [](connected_probe& p) { p.run().send_signal(SIGQUIT); }, 0},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.how);
        connected_probe probe("connected");
        ASSERT_GE(probe.connection(), 0);
        ASSERT_TRUE(probe.run().wait_for_output("connected\r\n"));
        expect_terminal_mode(probe.run().settings_now(), probe.run().settings_before());
        e.end(probe);
        EXPECT_EQ(probe.run().wait_exit(), e.status);
        EXPECT_TRUE(test_support::same_terminal_settings(probe.run().settings_now(), probe.run().settings_before()));
    }
}

// The probe's pipe is a pseudo-terminal left at the kernel's defaults, as a
// serial line would be: raw while the probe has it, as it was after every
// end. A digit from the host reaches the probe only once the line is raw.
TEST(line_mode, is_set_while_connected_and_the_lines_settings_given_back_on_every_end)
{
    struct ending {
        const char* how;
        std::function<void(program_run&, test_support::host_line&)> end;
        int status;
    } endings[] = {
        {"DosExit", [](program_run&, test_support::host_line& l) { l.write("4"); }, 4},
        {"exit()", [](program_run&, test_support::host_line& l) { l.write("r"); }, 2},
        {"typed Ctrl-C", [](program_run& r, test_support::host_line&) { r.type("\x03"); }, 0},
        {"SIGTERM", [](program_run& r, test_support::host_line&) { r.send_signal(SIGTERM); }, 0},
        {"SIGHUP", [](program_run& r, test_support::host_line&) { r.send_signal(SIGHUP); }, 0},
        {"SIGQUIT", [](program_run& r, test_support::host_line&) { r.send_signal(SIGQUIT); }, 0},
    };
    for (const ending& e : endings) {
        SCOPED_TRACE(e.how);
        test_support::host_line line;
        const termios before = line.settings();
        program_options options;
        options.arguments = {"connected", line.device()};
        program_run probe(PLATFORM_PROBE, options);
        ASSERT_TRUE(probe.wait_for_output("connected\r\n")) << probe.output();
        termios raw = line.settings();
        EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_EQ(raw.c_oflag & OPOST, 0u);
        e.end(probe, line);
        EXPECT_EQ(probe.wait_exit(), e.status);
        EXPECT_TRUE(test_support::same_line_settings(line.settings(), before));
        EXPECT_TRUE(test_support::same_terminal_settings(probe.settings_now(), probe.settings_before()));
    }
}

// Bytes held in a pipe write when the signal comes, and a host that has
// stopped reading: the end does not wait for the full socket, and still
// writes out the console.
TEST(terminal_mode, is_restored_by_a_signal_while_a_held_write_meets_a_full_socket)
{
    for (std::string mode : {"held-sigterm", "held-sigint"}) {
        SCOPED_TRACE(mode);
        connected_probe probe(mode);
        ASSERT_GE(probe.connection(), 0);
        write_all(probe.connection(), "x");
        EXPECT_EQ(probe.run().wait_exit(std::chrono::seconds(10)), 0);
        EXPECT_EQ(probe.run().output(), "full\r\n");
        EXPECT_TRUE(test_support::same_terminal_settings(probe.run().settings_now(), probe.run().settings_before()));
    }
}

TEST(terminal_mode, not_set_before_a_pipe_opens_and_a_signal_then_gives_status_1)
{
    for (int signal_number : {SIGINT, SIGTERM}) {
        program_options options;
        options.arguments = {"idle"};
        program_run run(PLATFORM_PROBE, options);
        ASSERT_TRUE(run.wait_for_output("idle\r\n"));
        EXPECT_TRUE(test_support::same_terminal_settings(run.settings_now(), run.settings_before()));
        run.send_signal(signal_number);
        EXPECT_EQ(run.wait_exit(), 1) << signal_number;
    }
}

TEST(console_write_out, happens_before_each_call_that_waits)
{
    for (std::string call : {"wait-sleep", "wait-pipe", "wait-key"}) {
        SCOPED_TRACE(call);
        connected_probe probe(call, call == "wait-pipe");
        EXPECT_TRUE(probe.run().wait_for_output("before-wait"));
        probe.run().send_signal(SIGTERM);
        probe.run().wait_exit();
    }
}

TEST(keyboard, reads_keys_from_the_terminal)
{
    connected_probe probe("keys");
    ASSERT_TRUE(probe.run().wait_for_output("connected\r\n"));
    ASSERT_TRUE(probe.run().wait_for_output("nowait 00 00 00\r\n")) << "no-wait with nothing typed";
    struct typed {
        const char* what;
        std::string bytes;
        std::string shown;
    } keys[] = {
        {"a letter", "a", "key 61 1E 40\r\n"},
        {"cursor up", "\x1b[A", "key 00 48 40\r\n"},
        {"cursor left, application mode", "\x1bOD", "key 00 4B 40\r\n"},
        {"escape alone", "\x1b", "key 1B 01 40\r\n"},
        {"a letter after escape", "z", "key 7A 2C 40\r\n"},
    };
    for (const typed& k : keys) {
        std::size_t before = probe.run().output().size();
        probe.run().type(k.bytes);
        ASSERT_TRUE(probe.run().wait_for_output(k.shown)) << k.what << "; shown: " << probe.run().output().substr(before);
        EXPECT_EQ(probe.run().output().substr(before), k.shown) << k.what;
    }
    probe.run().type("q");
    EXPECT_EQ(probe.run().wait_exit(), 0);
}

}  // namespace
}  // namespace platform_test
