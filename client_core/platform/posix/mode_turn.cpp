#include "mode_turn.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>

#include "signal_sets.h"

namespace {

enum : int { FREE, HELD, ENDING, ENDED };
std::atomic<int> turn{FREE};

sigset_t ending_signals()
{
    sigset_t set;
    ::sigemptyset(&set);
    add_signals(&set, ENDING_SIGNALS);
    return set;
}

// Waits for the turn, or for the end; whoever holds it is another thread
// and gives it back within a few system calls.
int take_or_see_end(int wanted)
{
    for (;;) {
        int now = FREE;
        if (turn.compare_exchange_weak(now, wanted, std::memory_order_acquire))
            return FREE;
        if (now == ENDING || now == ENDED)
            return now;
        ::sched_yield();
    }
}

}  // namespace

mode_change::mode_change()
{
    sigset_t ending = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    held_ = take_or_see_end(HELD) == FREE;
}

mode_change::~mode_change()
{
    if (held_)
        turn.store(FREE, std::memory_order_release);
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool try_mode_turn()
{
    int expected = FREE;
    return turn.compare_exchange_strong(expected, HELD, std::memory_order_acquire);
}

void give_mode_turn_back()
{
    turn.store(FREE, std::memory_order_release);
}

void give_back_at_end(void (*give_back)())
{
    sigset_t ending = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    if (take_or_see_end(ENDING) == FREE) {
        give_back();
        turn.store(ENDED, std::memory_order_release);
        return;
    }
    while (turn.load(std::memory_order_acquire) != ENDED)
        ::sched_yield();
}
