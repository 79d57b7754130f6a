// How many clients the system lets the host serve at once. Each client of
// `serve` holds a few descriptors (its socket, the command's terminal, the
// request channel, the command's process descriptor, and for a moment while
// the command starts a few more), a thread, a pseudo-terminal and the
// command's processes.
#pragma once

#include <string>

namespace tarvik_host {

// Descriptors one client may hold at the most, and those the host keeps
// for itself.
inline constexpr long descriptors_per_instance = 8;
inline constexpr long descriptors_kept = 32;

struct instance_limit {
    long most = 0;       // instances the system's limits leave room for
    std::string reason;  // the limit that sets it, for people
    unsigned long open_files_before = 0;  // the soft limit of open files as the host found it
};

// Raises the host's soft limit of open files to its hard limit and works
// out how many instances fit in that, in the free pseudo-terminals and in
// the processes the user may run.
instance_limit raise_limits_for_instances();

}  // namespace tarvik_host
