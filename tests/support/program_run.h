// Runs a real program binary the way a user would: its controlling terminal is
// a pseudo-terminal whose master the test holds (keys are typed into it), its
// standard output is a pipe read byte for byte. What the program writes to
// the terminal (its standard error, questions and echo) is kept apart. With
// output_on_terminal, standard output is the terminal too.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wait_limit.h"

namespace test_support {

enum class standard_input { terminal, file, pipe, dev_null };

struct program_options {
    std::vector<std::string> arguments;               // not counting the program itself
    std::map<std::string, std::string> environment;  // added to a minimal one (PATH, HOME, TERM=xterm)
    std::string working_directory;                    // empty: the test's own
    standard_input input = standard_input::terminal;
    std::string input_bytes;  // for file and pipe input
    bool close_input_pipe = true;  // for pipe input: close the writing end after input_bytes
    bool output_on_terminal = false;  // standard output is the terminal: output() stays empty
};

class program_run {
public:
    program_run(const std::string& binary, const program_options& options);
    ~program_run();
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;

    // Writes bytes into the terminal, as typed keys.
    void type(const std::string& bytes);
    // As much of bytes as the terminal takes without waiting; the count taken.
    size_t type_without_waiting(const std::string& bytes);
    // Types bytes as fast as the terminal takes them, reading the program's
    // output meanwhile so that it never waits on that; how many it took
    // before the time was up.
    size_t type_as_taken(const std::string& bytes, std::chrono::milliseconds timeout = wait_limit);
    // Writes to standard input when it is a pipe.
    void feed_input(const std::string& bytes);
    void close_input();

    // Reads standard output (or the terminal) until it holds text (true) or
    // the time is up.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = wait_limit);
    bool wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout = wait_limit);
    bool wait_for_output_size(size_t size, std::chrono::milliseconds timeout = wait_limit);
    // Once the program has ended: waits until everything it wrote to the
    // terminal has come out here (the terminal hands it on a little later):
    // a mark written behind it comes out after it, and is taken away again.
    bool wait_for_terminal_written(std::chrono::milliseconds timeout = wait_limit);
    // Waits for the program to end; the exit status, or -1 for a signal or
    // a program still running when the time is up (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout = wait_limit);
    bool exited_by_signal() const { return signalled_; }

    // Under ThreadSanitizer an ending signal (SIGINT, SIGTERM, SIGHUP,
    // SIGQUIT, or the Ctrl-C typed that makes SIGINT) is sent again now and
    // then while wait_exit waits: its runtime can take a signal for a
    // thread and never run the handler (seen with tarvik2: nothing pending,
    // the handler installed, the process still there; a second signal ends
    // it). Other builds send it once.
    void send_signal(int signal_number);
    const std::string& output();    // everything read from standard output so far
    const std::string& terminal();  // everything the program wrote to the terminal so far
    pid_t pid() const { return pid_; }

    // The terminal's settings as the program found them and as they are now.
    const termios& settings_before() const { return before_; }
    termios settings_now() const;
    bool terminal_restored() const;

private:
    void drain(std::chrono::milliseconds timeout);
    bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int output_ = -1;
    int input_ = -1;
    bool output_eof_ = false;
    bool exited_ = false;
    bool signalled_ = false;
    int status_ = -1;
    int ending_signal_ = 0;  // sent again while waiting for the end, where that is needed
    termios before_{};
    std::string captured_;
    std::string terminal_text_;
};

// Equality of the settings a program may change.
bool same_terminal_settings(const termios& a, const termios& b);

}  // namespace test_support
