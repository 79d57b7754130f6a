// platform_start: an ending signal ends the process as terminate would,
// a normal exit writes out the console and puts the terminal back, a stop
// and a continue give the terminal back and take it again (job_control.h),
// and SIGPIPE is ignored.
#include <signal.h>

#include <cstdlib>

#include "job_control.h"
#include "platform/platform_start.h"
#include "process_end.h"
#include "signal_sets.h"

namespace {

void on_ending_signal(int)
{
    end_on_signal();
}

}  // namespace

void platform_start()
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction ending = {};
    ending.sa_handler = on_ending_signal;
    sigemptyset(&ending.sa_mask);
    // Neither another end nor a stop comes in between on the thread.
    add_signals(&ending.sa_mask, ENDING_SIGNALS);
    add_signals(&ending.sa_mask, STOP_SIGNALS);
    sigaddset(&ending.sa_mask, SIGCONT);
    // A signal the process was started with ignored (nohup, say) stays so.
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction inherited = {};
        if (::sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal_number, &ending, nullptr);
    }

    install_job_control_handlers();
    std::atexit(at_normal_exit);
}
