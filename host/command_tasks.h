// What the processes of a command run by serve are doing, as Linux tells it
// in /proc: whether one runs, and whether one waits to read the command's
// terminal. The command and its descendants are looked at, each thread of
// each, so the cost does not grow with the processes of the system.
#pragma once

#include <sys/types.h>

#include <string>

namespace tarvik_host {

struct task_survey {
    bool running = false;  // a task runs or is about to (state R or D)
    bool reading = false;  // a task waits in a read of `terminal`, or in a poll or select
};

// Looks at `root` and its descendants. `terminal` is the path of the
// command's terminal (/dev/pts/N). Where the system lists no children, every
// process of root's session is looked at for `running`; where it does not
// show what a task waits in, `reading` stays false.
task_survey survey_tasks(pid_t root, const std::string& terminal);

}  // namespace tarvik_host
