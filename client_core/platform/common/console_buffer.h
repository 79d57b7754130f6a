// Output to handle 1. All threads append to one buffer under one lock; it is
// written out when full, before every call that may wait, and when the
// process ends, so nothing is lost or reordered while a burst of host output
// costs a few large writes instead of one system call per byte.
//
// A thread that takes the lock keeps it after its write: its next writes
// find it theirs and cost no atomic read-modify-write. It gives the lock
// back when it writes the buffer out before a wait, before any call that may
// block, when its thread ends, and as soon as another thread asks for it.
// See docs/PLATFORM-fast-paths.md.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

#include "attention.h"
#include "small_lock.h"

constexpr std::size_t CONSOLE_BUFFER_SIZE = 64 * 1024;
// A write of at least this many bytes to a file or device is not copied: it
// leaves at once, after what the buffer holds.
constexpr std::size_t CONSOLE_STRAIGHT_MIN = 16 * 1024;

extern small_lock console_lock;
extern unsigned char console_bytes[CONSOLE_BUFFER_SIZE];
extern std::atomic<std::size_t> console_used;
// Where the buffer counts as full: less than its size when standard output
// is a terminal or a pipe, so that a burst is written in pieces that the
// other side takes in while the next one is collected. Set with the lock
// held, before any thread keeps it.
extern std::size_t console_limit;
// The calling thread keeps the lock.
extern constinit thread_local bool console_kept_here;

// Takes the lock when need be, and appends what the fast path does not:
// writes out what fills the buffer and a long run, keeps the rest.
void console_append_slow(const unsigned char* bytes, std::size_t count);

// The common case of an append, inline: this thread keeps the lock, the
// bytes fit without filling the buffer (a buffer that fills is written out
// at once, the caller's last bytes with it, uncopied) and they are not a run
// to leave straight. The caller has made sure that no thread waits for the
// lock (DosWrite with the attention word). False when the slow path must run.
[[gnu::always_inline]] inline bool console_append_fast(const void* bytes, std::size_t count)
{
    std::size_t used = console_used.load(std::memory_order_relaxed);
    if (!console_kept_here || count >= console_limit - used || count >= CONSOLE_STRAIGHT_MIN) [[unlikely]]
        return false;
    if (count == 1)
        console_bytes[used] = *static_cast<const unsigned char*>(bytes);
    else
        std::memcpy(console_bytes + used, bytes, count);
    // The bytes are in place before they are counted: a signal handler
    // writes out what console_used counts.
    console_used.store(used + count, std::memory_order_release);
    return true;
}

inline void console_append(const void* bytes, std::size_t count)
{
    if (attention_console_waiters() || !console_append_fast(bytes, count))
        console_append_slow(static_cast<const unsigned char*>(bytes), count);
}

void console_give_back();

// Before anything that may block: the lock goes back if this thread keeps
// it. What it appended stays in the buffer.
inline void console_release()
{
    if (console_kept_here) [[unlikely]]
        console_give_back();
}

// Writes out everything held and gives the lock back. Before a wait, call
// flush_before_wait (held_writes.h), which sends the joined pipe writes too.
void console_flush();

// From a signal handler: writes out what is held unless a thread is writing
// it out right now. Async-signal-safe.
void console_flush_from_signal();
