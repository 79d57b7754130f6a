#include "host/command_tasks.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tarvik_host {

namespace {

// Reads a small file of /proc into `text` (NUL-terminated); false when it
// cannot be opened, as for a process that is gone.
template <size_t size>
bool read_small(const char* path, char (&text)[size])
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = ::read(fd, text, size - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    return true;
}

// The state letter of a /proc stat line, and its session; 0 when unreadable.
// "pid (name) state ppid pgrp session ...": the name may hold anything,
// so the fields are read after its last parenthesis.
char state_of(const char* stat, long* session = nullptr)
{
    const char* after = std::strrchr(stat, ')');
    char state = 0;
    long parent = 0, group = 0, in_session = 0;
    if (!after || std::sscanf(after + 1, " %c %ld %ld %ld", &state, &parent, &group, &in_session) != 4)
        return 0;
    if (session)
        *session = in_session;
    return state;
}

bool running(char state) { return state == 'R' || state == 'D'; }

// Whether a process of `session` runs, asked of every process of the
// system: for systems that do not list a task's children.
bool session_runs(pid_t session)
{
    DIR* processes = ::opendir("/proc");
    if (!processes)
        return false;
    bool runs = false;
    while (dirent* entry = ::readdir(processes)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        char path[sizeof entry->d_name + 16];  // room for any name the directory gives
        std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
        char text[512];
        long in_session = 0;
        if (read_small(path, text) && running(state_of(text, &in_session)) && in_session == session) {
            runs = true;
            break;
        }
    }
    ::closedir(processes);
    return runs;
}

bool reads_by_descriptor(long call)
{
    return call == SYS_read || call == SYS_readv || call == SYS_pread64;
}

bool waits_on_descriptors(long call)
{
    switch (call) {
#ifdef SYS_poll
    case SYS_poll:
#endif
#ifdef SYS_select
    case SYS_select:
#endif
#ifdef SYS_epoll_wait
    case SYS_epoll_wait:
#endif
#ifdef SYS_epoll_pwait2
    case SYS_epoll_pwait2:
#endif
    case SYS_ppoll:
    case SYS_pselect6:
    case SYS_epoll_pwait:
        return true;
    default:
        return false;
    }
}

// Whether the task at `task` (/proc/P/task/T) waits to read `terminal`:
// /proc/P/task/T/syscall gives the call it waits in and its arguments
// ("0 0x0 ..." is a read of descriptor 0; "running" when it runs).
bool task_reads(const char* process, const char* task, const std::string& terminal)
{
    char path[160];
    std::snprintf(path, sizeof path, "%s/syscall", task);
    char text[256];
    if (!read_small(path, text))
        return false;
    char* end = nullptr;
    long call = std::strtol(text, &end, 10);
    if (end == text)
        return false;
    if (waits_on_descriptors(call))
        return true;
    if (!reads_by_descriptor(call))
        return false;
    long descriptor = std::strtol(end, nullptr, 16);
    std::snprintf(path, sizeof path, "%s/fd/%ld", process, descriptor);
    char target[128];
    ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return terminal == target;
}

}  // namespace

task_survey survey_tasks(pid_t root, const std::string& terminal)
{
    task_survey survey;
    std::vector<pid_t> pending{root};
    for (size_t visited = 0; !pending.empty() && visited < 4096; ++visited) {
        pid_t process = pending.back();
        pending.pop_back();
        char folder[64];
        std::snprintf(folder, sizeof folder, "/proc/%d", static_cast<int>(process));
        char tasks_folder[80];
        std::snprintf(tasks_folder, sizeof tasks_folder, "%s/task", folder);
        DIR* tasks = ::opendir(tasks_folder);
        if (!tasks)
            continue;  // it has ended
        bool unlisted = false;  // the system does not list children
        while (dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            char task[sizeof tasks_folder + sizeof entry->d_name + 2];
            std::snprintf(task, sizeof task, "%s/%s", tasks_folder, entry->d_name);
            char path[sizeof task + 16];
            std::snprintf(path, sizeof path, "%s/stat", task);
            char text[4096];
            if (!read_small(path, text))
                continue;  // the task has ended
            if (running(state_of(text))) {
                survey.running = true;
                break;
            }
            survey.reading = survey.reading || task_reads(folder, task, terminal);
            std::snprintf(path, sizeof path, "%s/children", task);
            if (!read_small(path, text)) {
                unlisted = ::access(task, F_OK) == 0;
                if (unlisted)
                    break;
                continue;
            }
            for (char* at = text; *at;) {
                char* end = nullptr;
                long child = std::strtol(at, &end, 10);
                if (end == at)
                    break;
                pending.push_back(static_cast<pid_t>(child));
                at = end;
            }
        }
        ::closedir(tasks);
        if (survey.running)
            return survey;
        if (unlisted) {
            survey.running = session_runs(root);
            return survey;
        }
    }
    return survey;
}

}  // namespace tarvik_host
