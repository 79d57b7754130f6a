#include "processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace test_support {

std::optional<std::string> read_process_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    for (;;) {
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

namespace {

// The state and the parent in a stat file of /proc.
std::optional<process_status> status_in(const std::string& path)
{
    std::optional<std::string> stat = read_process_file(path);
    if (!stat)
        return std::nullopt;
    // pid (command) state ppid ...: the command may hold spaces and ')'.
    std::size_t close = stat->rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    process_status status;
    if (!(rest >> status.state >> status.parent))
        return std::nullopt;
    return status;
}

}  // namespace

std::optional<process_status> status_of_process(pid_t pid)
{
    return status_in("/proc/" + std::to_string(pid) + "/stat");
}

std::map<pid_t, pid_t> parents_of_processes(const std::string& proc)
{
    std::map<pid_t, pid_t> parents;
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(proc.c_str()), ::closedir);
    if (!folder)
        return parents;
    while (dirent* entry = ::readdir(folder.get())) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0)
            continue;
        if (std::optional<process_status> status = status_in(proc + "/" + entry->d_name + "/stat"))
            parents[pid] = status->parent;
    }
    return parents;
}

}  // namespace test_support
