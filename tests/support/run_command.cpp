#include "run_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace test_support {

namespace {

using clock = std::chrono::steady_clock;

constexpr const char* SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

std::vector<std::string> environment_of(const command_options& options)
{
    std::vector<std::string> result;
    if (options.inherit_environment) {
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            if (!options.environment.count(text.substr(0, text.find('='))))
                result.push_back(text);
        }
    } else if (!options.environment.count("PATH")) {
        result.push_back(std::string("PATH=") + SYSTEM_PATH);
    }
    for (const auto& [name, value] : options.environment)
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
    std::vector<std::string> env_texts = environment_of(options);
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

}  // namespace test_support
