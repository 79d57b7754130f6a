// Output to handle 1. All threads append to one buffer under one lock; it is
// written out when full, before every call that may wait, and when the
// process ends, so nothing is lost or reordered while a burst of host output
// costs a few large writes instead of one system call per byte.
#pragma once

#include <cstddef>
#include <cstring>

#include "small_lock.h"

constexpr std::size_t CONSOLE_BUFFER_SIZE = 64 * 1024;

extern small_lock console_lock;
extern unsigned char console_bytes[CONSOLE_BUFFER_SIZE];
extern std::size_t console_used;

// With the lock held: what does not fit (writes out, then keeps or writes).
void console_append_slow(const unsigned char* bytes, std::size_t count);

inline void console_append(const void* bytes, std::size_t count)
{
    console_lock.lock();
    if (count <= CONSOLE_BUFFER_SIZE - console_used) {
        std::memcpy(console_bytes + console_used, bytes, count);
        console_used += count;
    } else {
        console_append_slow(static_cast<const unsigned char*>(bytes), count);
    }
    console_lock.unlock();
}

// Writes out everything held.
void console_flush();

// From a signal handler: writes out what is held unless some thread is
// inside the console right now. Async-signal-safe.
void console_flush_from_signal();
