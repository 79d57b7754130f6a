// platform_start: an ending signal ends the process as terminate would,
// a normal exit writes out the console and puts the terminal back, and
// SIGPIPE is ignored.
#include <signal.h>

#include <cstdlib>

#include "platform/platform_start.h"
#include "process_end.h"

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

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
    for (int signal_number : ENDING_SIGNALS)
        sigaddset(&ending.sa_mask, signal_number);
    // A signal the process was started with ignored (nohup, say) stays so.
    for (int signal_number : ENDING_SIGNALS) {
        struct sigaction inherited = {};
        if (::sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal_number, &ending, nullptr);
    }

    std::atexit(at_normal_exit);
}
