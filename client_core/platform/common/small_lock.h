// A mutual-exclusion lock whose uncontended lock and unlock are one atomic
// operation each and inline, for the console that every byte of output
// passes through. try_lock is lock-free, so a signal handler may use it.
//
// A waiter yields, then sleeps in steps that grow from 50 µs to 1 ms: the
// lock is mostly held for a copy (a keeper of the console lock gives it back
// before anything that may block), and the standard library's atomic wait
// cannot be relied on with every toolchain this builds with (mingw-w64's
// libstdc++ 12 misses its wake-ups).
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

class small_lock {
public:
    void lock()
    {
        if (!try_lock())
            lock_contended();
    }

    bool try_lock()
    {
        bool expected = false;
        return held_.compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock() { held_.store(false, std::memory_order_release); }

private:
    static constexpr unsigned YIELD_TURNS = 64;
    static constexpr unsigned SHORT_SLEEP_TURNS = YIELD_TURNS + 100;

    void lock_contended()
    {
        for (unsigned turn = 0; !try_lock(); ++turn) {
            if (turn < YIELD_TURNS)
                std::this_thread::yield();
            else if (turn < SHORT_SLEEP_TURNS)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::atomic<bool> held_{false};
};
