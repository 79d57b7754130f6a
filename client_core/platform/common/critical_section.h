// DosEnterCritSec and DosExitCritSec. While one thread holds the section,
// every other thread that enters or leaves a platform call waits at that
// gate until the section is released. When nobody holds it, the gate is one
// relaxed atomic load. See docs/PLATFORM-fast-paths.md.
#pragma once

#include <atomic>
#include <mutex>

#include "attention.h"
#include "platform/os2_calls.h"

// Holds of the calling thread: the holder passes its own gates inline.
extern constinit thread_local unsigned critical_section_depth_here;

// True when a thread other than the caller holds the section. A pipe writer
// asks this with its write lock held: entering the section takes each pipe's
// write lock once after closing the gate, so a write either finished before
// the section was entered or sees the gate closed.
[[gnu::always_inline]] inline bool critical_section_held_by_other()
{
    return attention_has(ATTENTION_SECTION_CLOSED) && critical_section_depth_here == 0;
}

// The slow side of the gate: returns when the calling thread may go on.
void critical_section_wait();

// Takes an object's write lock once no other thread holds the section: a
// write that began before the section was entered finishes (entering waits
// for it), a later one waits for the section's end.
inline std::unique_lock<std::mutex> take_write_lock(std::mutex& write_lock)
{
    std::unique_lock<std::mutex> hold(write_lock);
    while (critical_section_held_by_other()) {
        hold.unlock();
        critical_section_wait();
        hold.lock();
    }
    return hold;
}

[[gnu::always_inline]] inline void critical_section_gate()
{
    if (critical_section_held_by_other()) [[unlikely]]
        critical_section_wait();
}

// True when a fast path may run: nothing asks for attention, or the only
// reason is the section held by the calling thread itself (as during a
// transfer), which passes its own gates.
[[gnu::always_inline]] inline bool fast_path_open()
{
    unsigned attention = platform_attention.load(std::memory_order_relaxed);
    return attention == 0 || (attention == ATTENTION_SECTION_CLOSED && critical_section_depth_here != 0);
}

USHORT critical_section_enter();
USHORT critical_section_exit();

// What the platform adds, in the holder's thread: once the gate is closed,
// returns when no write of another thread is still in progress; and before
// the section opens again, sends what the holder's writes left held.
void critical_section_closed();
void critical_section_opening();

// The gate at the entry and at the exit of a platform call.
struct call_gate {
    call_gate() { critical_section_gate(); }
    ~call_gate() { critical_section_gate(); }
    call_gate(const call_gate&) = delete;
    call_gate& operator=(const call_gate&) = delete;
};
