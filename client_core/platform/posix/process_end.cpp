#include "process_end.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "console_buffer.h"
#include "held_writes.h"
#include "handle_table.h"
#include "platform/platform_start.h"
#include "terminal.h"

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int STATUS_CONNECTED = 0;
constexpr int STATUS_NOT_CONNECTED = 1;

// Ends the process as terminate would: status 0 once a pipe was open.
void on_ending_signal(int)
{
    flush_before_wait_from_signal();
    restore_terminal();
    ::_exit(pipe_was_opened() ? STATUS_CONNECTED : STATUS_NOT_CONNECTED);
}

void at_normal_exit()
{
    flush_before_wait();
    restore_terminal();
}

void stop_helpers_of(handle_object* object)
{
    object->at_process_end();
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

void end_process(int status)
{
    flush_before_wait();
    for_each_handle(stop_helpers_of);
    restore_terminal();
    ::_exit(status);
}
