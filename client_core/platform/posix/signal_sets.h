// The signals the layer handles: those that end the process, and those of
// the shell's job control.
#pragma once

#include <signal.h>

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int STOP_SIGNALS[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// Adds each signal of the list to the set.
template <int N>
void add_signals(sigset_t* set, const int (&signals)[N])
{
    for (int signal_number : signals)
        ::sigaddset(set, signal_number);
}
