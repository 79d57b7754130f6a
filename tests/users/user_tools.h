// What the tests of the installed and interactive use share besides the
// test support (run_command, whole files, the wait limit): quoting for the
// shell, waiting for a condition, and a real terminal emulator (tmux) to run
// the programs in, typed into and read like a screen.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files.h"
#include "run_command.h"
#include "wait_limit.h"

namespace users_test {

using test_support::command_options;
using test_support::command_result;
using test_support::find_tool;
using test_support::read_file;
using test_support::run_command;
using test_support::wait_limit;
using test_support::write_file;

// Single quotes for /bin/sh.
std::string shell_quote(const std::string& text);

// Calls `done` every 50 ms until it is true (true) or the time is up.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = wait_limit);

// A tmux server of its own (its socket in `folder`), with one window of
// the given size running one command. The window stays when the command
// ends, so its last screen and exit status can be read. The server is
// killed at the end.
class terminal_window {
public:
    terminal_window(const std::filesystem::path& folder, int columns = 100, int rows = 40);
    ~terminal_window();
    terminal_window(const terminal_window&) = delete;
    terminal_window& operator=(const terminal_window&) = delete;

    // Starts `command` (a /bin/sh command line) in `directory`.
    bool start(const std::string& command, const std::filesystem::path& directory);

    // The visible screen, one line per row, trailing blanks cut.
    std::vector<std::string> lines();
    std::string screen();  // lines() joined with '\n'
    // Waits until the screen holds `text` (true) or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = wait_limit);
    bool wait_for_screen(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout = wait_limit);

    // Key names as tmux knows them ("Up", "Home", "PageDown", "F1", "Enter")
    // or letters, each sent as the terminal sends that key.
    void keys(const std::vector<std::string>& names);
    // Text typed literally, UTF-8 included.
    void type(const std::string& text);
    // Text pasted as the terminal pastes it: line ends as CR, and inside the
    // bracketed-paste markers when the program in the window asked for them.
    void paste(const std::string& text);

    // The command's exit status once it has ended.
    std::optional<int> exit_status();
    bool wait_exit(int& status, std::chrono::milliseconds timeout = wait_limit);
    // The pane's state and screen, for failure messages.
    std::string describe();

private:
    command_result tmux(std::vector<std::string> arguments);

    std::filesystem::path socket_;
    std::filesystem::path config_;
    std::filesystem::path status_file_;
    int columns_;
    int rows_;
    bool started_ = false;
};

}  // namespace users_test
