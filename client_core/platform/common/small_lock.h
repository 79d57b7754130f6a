// A mutual-exclusion lock whose uncontended lock and unlock are one atomic
// operation each and inline, for the console that every byte of output
// passes through. try_lock is lock-free, so a signal handler may use it.
#pragma once

#include <atomic>

class small_lock {
public:
    void lock()
    {
        int expected = FREE;
        if (!state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed))
            lock_contended();
    }

    bool try_lock()
    {
        int expected = FREE;
        return state_.compare_exchange_strong(expected, HELD, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock()
    {
        if (state_.exchange(FREE, std::memory_order_release) == HELD_WITH_WAITERS)
            state_.notify_one();
    }

private:
    enum : int { FREE = 0, HELD = 1, HELD_WITH_WAITERS = 2 };

    void lock_contended()
    {
        while (state_.exchange(HELD_WITH_WAITERS, std::memory_order_acquire) != FREE)
            state_.wait(HELD_WITH_WAITERS, std::memory_order_relaxed);
    }

    std::atomic<int> state_{FREE};
};
