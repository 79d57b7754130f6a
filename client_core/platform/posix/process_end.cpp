// How the process ends at once on POSIX.
#include "backend.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

void end_now(int status)
{
    // One thread ends the process. Another that comes here meanwhile (a
    // relay thread that finds the pipe closed by the ending one, say) waits
    // for that end instead of running the exit a second time; with every
    // signal blocked first, a handler cannot come in between on the thread
    // that ends.
    sigset_t every;
    ::sigfillset(&every);
    ::pthread_sigmask(SIG_BLOCK, &every, nullptr);
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) {
        for (;;)
            ::pause();
    }
    ::_exit(status);
}
