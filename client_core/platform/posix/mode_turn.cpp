#include "mode_turn.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>

#include "signal_sets.h"

namespace {

// Free, the id of the thread that holds it, or the end.
constexpr pid_t FREE = 0;
constexpr pid_t ENDING = -1;
constexpr pid_t ENDED = -2;
std::atomic<pid_t> turn{FREE};

sigset_t ending_signals()
{
    sigset_t set;
    ::sigemptyset(&set);
    add_signals(&set, ENDING_SIGNALS);
    return set;
}

bool is_end(pid_t holder)
{
    return holder == ENDING || holder == ENDED;
}

// Takes the turn as `taker` and returns FREE, or returns the end, or this
// thread's own hold; another thread's hold is waited out.
pid_t take_as(pid_t taker)
{
    pid_t self = ::gettid();
    for (;;) {
        pid_t holder = FREE;
        if (turn.compare_exchange_weak(holder, taker, std::memory_order_acquire))
            return FREE;
        if (is_end(holder) || holder == self)
            return holder;
        ::sched_yield();
    }
}

}  // namespace

mode_change::mode_change()
{
    sigset_t ending = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &ending, &before_);
    held_ = take_as(::gettid()) == FREE;
}

mode_change::~mode_change()
{
    if (held_)
        turn.store(FREE, std::memory_order_release);
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
}

bool take_mode_turn_in_handler()
{
    return take_as(::gettid()) == FREE;
}

void give_mode_turn_back()
{
    turn.store(FREE, std::memory_order_release);
}

void give_back_at_end(void (*give_back)())
{
    sigset_t ending = ending_signals();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    pid_t holder = take_as(ENDING);
    if (holder == FREE || !is_end(holder)) {
        // Free, or held by a change this very thread was making (none is
        // made with the ending signals let through): the end goes first.
        turn.store(ENDING, std::memory_order_release);
        give_back();
        turn.store(ENDED, std::memory_order_release);
        return;
    }
    while (turn.load(std::memory_order_acquire) != ENDED)
        ::sched_yield();
}
