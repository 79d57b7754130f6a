#include "job_control.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include "mode_turn.h"
#include "signal_sets.h"
#include "terminal.h"

namespace {

void on_stop_signal(int signal_number);

// Set once, before the handlers are installed; read by them.
struct sigaction stop_action = {};

// Every handled signal waits while one of these handlers runs on the
// thread, so that none of them comes in between on the same thread.
void block_while_handling(struct sigaction* action)
{
    ::sigemptyset(&action->sa_mask);
    add_signals(&action->sa_mask, ENDING_SIGNALS);
    add_signals(&action->sa_mask, STOP_SIGNALS);
    ::sigaddset(&action->sa_mask, SIGCONT);
}

// Whether the stop is still to be made. SIGTTIN and SIGTTOU come from a
// read or a change of the terminal in the background; when the shell has
// brought this process group to the foreground since (an fg that raced the
// signal), there is nothing to stop for, and the call is made again.
// Async-signal-safe.
bool stop_still_due(int signal_number)
{
    return signal_number == SIGTSTP || !terminal_is_this_groups();
}

// Stops the process as the signal's default action does: raised again with
// that action, it is delivered once this thread lets it through, and the
// process stops there until it is continued (in an orphaned process group
// the default action does not stop, and this returns at once). When the
// stop is no longer due, the raised signal is dropped instead.
void stop_as_by_default(int signal_number)
{
    struct sigaction by_default = {};
    by_default.sa_handler = SIG_DFL;
    ::sigemptyset(&by_default.sa_mask);
    ::sigaction(signal_number, &by_default, nullptr);
    ::raise(signal_number);
    if (stop_still_due(signal_number)) {
        sigset_t just_this;
        ::sigemptyset(&just_this);
        ::sigaddset(&just_this, signal_number);
        ::pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
        ::pthread_sigmask(SIG_BLOCK, &just_this, nullptr);
    } else {
        struct sigaction ignored = by_default;
        ignored.sa_handler = SIG_IGN;  // drops the pending signal
        ::sigaction(signal_number, &ignored, nullptr);
    }
    ::sigaction(signal_number, &stop_action, nullptr);
}

void on_stop_signal(int signal_number)
{
    int saved_errno = errno;
    if (stop_still_due(signal_number)) {
        if (take_mode_turn_in_handler()) {
            give_modes_back_for_stop();
            give_mode_turn_back();
        }
        stop_as_by_default(signal_number);
        // Continued (SIGCONT sets the modes as well, on whichever thread
        // takes it; a stop that did not stop has none).
        if (take_mode_turn_in_handler()) {
            set_modes_again();
            give_mode_turn_back();
        }
    }
    errno = saved_errno;
}

void on_continue_signal(int)
{
    int saved_errno = errno;
    if (take_mode_turn_in_handler()) {
        set_modes_again();
        give_mode_turn_back();
    }
    errno = saved_errno;
}

}  // namespace

void install_job_control_handlers()
{
    stop_action.sa_handler = on_stop_signal;
    stop_action.sa_flags = SA_RESTART;
    block_while_handling(&stop_action);
    for (int signal_number : STOP_SIGNALS) {
        struct sigaction inherited = {};
        if (::sigaction(signal_number, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        ::sigaction(signal_number, &stop_action, nullptr);
    }

    struct sigaction resume = {};
    resume.sa_handler = on_continue_signal;
    resume.sa_flags = SA_RESTART;
    block_while_handling(&resume);
    ::sigaction(SIGCONT, &resume, nullptr);
}
