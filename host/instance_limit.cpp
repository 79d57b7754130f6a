#include "host/instance_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace tarvik_host {

namespace {

long read_number(const char* path, long fallback)
{
    std::ifstream in(path);
    long value = fallback;
    if (!(in >> value))
        return fallback;
    return value;
}

}  // namespace

instance_limit raise_limits_for_instances()
{
    instance_limit limit;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        limit.open_files_before = files.rlim_cur;
        if (files.rlim_cur < files.rlim_max) {
            rlimit raised = files;
            raised.rlim_cur = files.rlim_max;
            if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
                files = raised;
        }
        long open_files = files.rlim_cur == RLIM_INFINITY ? 1L << 20 : static_cast<long>(files.rlim_cur);
        limit.most = (open_files - descriptors_kept) / descriptors_per_instance;
        limit.reason = "the limit of open files (ulimit -Hn " + std::to_string(open_files) + ", " +
                       std::to_string(descriptors_per_instance) + " a client)";
    }
    long terminals = read_number("/proc/sys/kernel/pty/max", -1) - read_number("/proc/sys/kernel/pty/nr", 0);
    if (terminals >= 0 && terminals < limit.most) {
        limit.most = terminals;
        limit.reason = "the pseudo-terminals free (/proc/sys/kernel/pty/max)";
    }
    // Each client takes a thread of the host and at least one process of
    // its command; the limit does not bind the superuser.
    rlimit processes{};
    if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
        static_cast<long>(processes.rlim_cur / 2) < limit.most) {
        limit.most = static_cast<long>(processes.rlim_cur / 2);
        limit.reason = "the processes a user may run (ulimit -u " + std::to_string(processes.rlim_cur) +
                       ", 2 a client)";
    }
    if (limit.most < 1)
        limit.most = 1;
    return limit;
}

}  // namespace tarvik_host
