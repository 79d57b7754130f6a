#include "user_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace users_test {

namespace {

using clock = std::chrono::steady_clock;

std::vector<std::string> environment_with(const std::map<std::string, std::string>& additions)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        if (!additions.count(text.substr(0, text.find('='))))
            result.push_back(text);
    }
    for (const auto& [name, value] : additions)
        result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

command_result run_command(const std::vector<std::string>& arguments, const command_options& options)
{
    command_result result;
    auto program = find_tool(arguments.at(0));
    if (!program) {
        result.output = "no program " + arguments[0];
        return result;
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    if (!options.working_directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
    std::vector<std::string> argv_texts = arguments;
    std::vector<std::string> env_texts = environment_with(options.environment);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
        ::close(out[0]);
        result.output = "cannot run " + *program + ": " + std::strerror(error);
        return result;
    }

    // Read until the program ends; a daemon it leaves behind may hold the
    // pipe open, so its end is not waited for.
    auto deadline = clock::now() + options.timeout;
    int status = 0;
    bool ended = false;
    char chunk[4096];
    while (!ended) {
        pollfd wait{out[0], POLLIN, 0};
        if (::poll(&wait, 1, 50) > 0) {
            ssize_t n = ::read(out[0], chunk, sizeof chunk);
            if (n > 0)
                result.output.append(chunk, static_cast<size_t>(n));
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            result.timed_out = true;
            break;
        }
    }
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;)
        result.output.append(chunk, static_cast<size_t>(n));
    ::close(out[0]);
    if (!result.timed_out && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

std::optional<std::string> find_tool(const std::string& name)
{
    auto runnable = [](const std::string& path) {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
    };
    if (name.find('/') != std::string::npos)
        return runnable(name) ? std::optional<std::string>(name) : std::nullopt;
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
        if (runnable(candidate))
            return candidate;
    }
    return std::nullopt;
}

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
