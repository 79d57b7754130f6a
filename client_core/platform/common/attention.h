// One word that the fast paths of DosRead and DosWrite check first. While it
// is 0 nothing needs the slow paths: the critical section is free, no pipe
// write is held and no thread waits for the console. So the common case
// costs one relaxed load however many reasons for the slow path there are.
// See docs/PLATFORM-fast-paths.md.
#pragma once

#include <atomic>

enum : unsigned {
    ATTENTION_SECTION_CLOSED = 1u << 0,  // a thread holds the critical section
    ATTENTION_PIPE_WRITES = 1u << 1,     // pipe writes are held or a failure waits (held_writes.h)
    ATTENTION_CONSOLE_WAITER = 1u << 8,  // counts the threads waiting for the console lock
};

extern std::atomic<unsigned> platform_attention;

[[gnu::always_inline]] inline bool attention_has(unsigned bits)
{
    return (platform_attention.load(std::memory_order_relaxed) & bits) != 0;
}

// For the flag bits only; each has one writer at a time (under its own lock).
inline void attention_set(unsigned bit, bool on)
{
    if (on)
        platform_attention.fetch_or(bit, std::memory_order_relaxed);
    else
        platform_attention.fetch_and(~bit, std::memory_order_relaxed);
}

[[gnu::always_inline]] inline bool attention_console_waiters()
{
    return platform_attention.load(std::memory_order_relaxed) >= ATTENTION_CONSOLE_WAITER;
}
