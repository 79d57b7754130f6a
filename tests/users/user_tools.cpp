#include "user_tools.h"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace users_test {

namespace {

using clock = std::chrono::steady_clock;

}  // namespace

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    for (;;) {
        if (done())
            return true;
        if (clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

terminal_window::terminal_window(const std::filesystem::path& folder, int columns, int rows)
    : socket_(folder / "tmux.sock"),
      config_(folder / "tmux.conf"),
      status_file_(folder / "window-exit-status"),
      columns_(columns),
      rows_(rows)
{
    // The window outlives its command, and nothing of the user's own
    // configuration comes in.
    write_file(config_, "set -g remain-on-exit on\nset -g status off\nset -g history-limit 0\n");
}

terminal_window::~terminal_window()
{
    if (started_)
        tmux({"kill-server"});
}

command_result terminal_window::tmux(std::vector<std::string> arguments)
{
    std::vector<std::string> line = {"tmux", "-u", "-S", socket_.string(), "-f", config_.string()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    command_options options;
    options.environment = {{"LC_ALL", "C.UTF-8"}, {"TMUX", ""}};
    options.timeout = wait_limit;
    return run_command(line, options);
}

bool terminal_window::start(const std::string& command, const std::filesystem::path& directory)
{
    started_ = true;
    // The shell in the window records the command's exit status: tmux
    // does not always reap a command that ends after its terminal closed.
    std::string recorded = command + "; echo $? > " + shell_quote(status_file_.string() + ".part") + "; mv " +
                           shell_quote(status_file_.string() + ".part") + " " + shell_quote(status_file_.string());
    auto result = tmux({"new-session", "-d", "-s", "main", "-x", std::to_string(columns_), "-y",
                        std::to_string(rows_), "-c", directory.string(), recorded});
    return result.status == 0;
}

std::vector<std::string> terminal_window::lines()
{
    auto result = tmux({"capture-pane", "-p", "-t", "main"});
    std::vector<std::string> rows;
    std::stringstream text(result.output);
    for (std::string row; std::getline(text, row);) {
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        rows.push_back(row);
    }
    return rows;
}

std::string terminal_window::screen()
{
    std::string joined;
    for (const auto& row : lines())
        joined += row + "\n";
    return joined;
}

bool terminal_window::wait_for(const std::string& text, std::chrono::milliseconds timeout)
{
    return wait_for_screen([&](const std::string& shown) { return shown.find(text) != std::string::npos; }, timeout);
}

bool terminal_window::wait_for_screen(const std::function<bool(const std::string&)>& done,
                                      std::chrono::milliseconds timeout)
{
    return wait_until([&] { return done(screen()); }, timeout);
}

void terminal_window::keys(const std::vector<std::string>& names)
{
    std::vector<std::string> line = {"send-keys", "-t", "main"};
    line.insert(line.end(), names.begin(), names.end());
    tmux(line);
}

void terminal_window::type(const std::string& text) { tmux({"send-keys", "-t", "main", "-l", text}); }

void terminal_window::paste(const std::string& text)
{
    std::filesystem::path file = socket_.parent_path() / "pasted-text";
    write_file(file, text);
    tmux({"load-buffer", "-b", "pasted", file.string()});
    tmux({"paste-buffer", "-p", "-d", "-b", "pasted", "-t", "main"});
}

std::optional<int> terminal_window::exit_status()
{
    if (!std::filesystem::exists(status_file_))
        return std::nullopt;
    return std::atoi(read_file(status_file_).c_str());
}

bool terminal_window::wait_exit(int& status, std::chrono::milliseconds timeout)
{
    return wait_until(
        [&] {
            auto got = exit_status();
            if (got)
                status = *got;
            return got.has_value();
        },
        timeout);
}

std::string terminal_window::describe()
{
    auto state = tmux({"display-message", "-p", "-t", "main", "pane #{pane_pid}: dead #{pane_dead}"});
    return state.output + screen();
}

}  // namespace users_test
