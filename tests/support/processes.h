// What /proc tells of other processes, read so that a process that ends
// while it is read counts as gone instead of failing the test: its files
// can vanish between the open and the read (the read then fails with
// ESRCH), and its folder between the listing and the open.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace test_support {

// A file under /proc read whole; nothing when it cannot be opened or read,
// as when its process ends in between.
std::optional<std::string> read_process_file(const std::string& path);

struct process_status {
    char state = 0;  // 'R', 'S', 'T' (stopped), 'Z' (a zombie), ...
    pid_t parent = 0;
};
// The state and the parent of a process, from /proc/PID/stat; nothing once
// it has gone.
std::optional<process_status> status_of_process(pid_t pid);

// The parent of every process that is there while `proc` (a folder laid
// out as /proc) is listed.
std::map<pid_t, pid_t> parents_of_processes(const std::string& proc = "/proc");

}  // namespace test_support
