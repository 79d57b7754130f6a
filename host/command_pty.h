// A command running on a pseudo-terminal of its own, as the leader of a
// session of its own: the terminal is its standard input, output and error
// and its controlling terminal, so it behaves as it would in a terminal
// window, and hanging the terminal up ends it.
#pragma once

#include "host/unique_fd.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvik_host {

// The program a command line names: itself when it holds a slash, else the
// first executable of that name in PATH. Nothing when there is none.
std::optional<std::string> find_program(const std::string& name);

// The terminal's interrupt character: Ctrl-\ sends SIGINT to the command.
inline constexpr unsigned char interrupt_key = 0x1C;

struct command_start {
    std::vector<std::string> arguments;   // the program first
    std::vector<std::string> environment; // NAME=VALUE set on top of ours
    unsigned short columns = 80;
    unsigned short rows = 24;
    int extra_descriptor = -1;            // given to the command as descriptor 3, if not -1
    unsigned long open_files = 0;         // the command's soft limit of open files; 0: ours
};

class command_process {
public:
    // Starts the command; nothing, with the reason in `error`, when the
    // terminal cannot be made or the program cannot be run.
    static std::unique_ptr<command_process> start(const command_start& how, std::string& error);
    ~command_process();  // finish()es
    command_process(const command_process&) = delete;
    command_process& operator=(const command_process&) = delete;

    // The terminal's other end (non-blocking): what the command writes is
    // read here, and what is written here is the command's keyboard input.
    int terminal() const { return terminal_.get(); }
    pid_t pid() const { return pid_; }
    // Readable once the command has ended (a process descriptor); -1 where
    // the system has none, and then ended() must be asked.
    int exit_descriptor() const { return exit_.get(); }

    // Whether the command has ended (it is not reaped yet).
    bool ended();
    // Whether no process of the command (itself and its descendants) is
    // running or about to: each one waits for something (input, a timer,
    // another process). When /proc cannot tell, true. Both this and the
    // next first have the terminal hand on what was written to it, so a
    // process that is about to get a key is seen running.
    bool session_idle() const;
    // Whether, besides, one of them waits to read its terminal (in a read
    // of it, or a poll or select): the command has dealt with its input
    // and asks for more. False when /proc cannot tell.
    bool reads_terminal() const;
    // Hangs the terminal up, gives the command `grace` to end, then kills
    // what is left of its session; reaps it. Returns how it ended, as
    // "status N" or "signal N". Safe to call more than once.
    std::string finish(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    command_process() = default;

    unique_fd terminal_;
    std::string terminal_name_;  // the command's side, /dev/pts/N
    unique_fd exit_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string how_it_ended_;
};

}  // namespace tarvik_host
