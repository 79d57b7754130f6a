// The console buffer of console_buffer.h over WriteFile to the standard
// output handle. Every append takes the lock and gives it back: no thread
// keeps it between writes, so console_kept_here stays false and the inline
// fast path of an append is never taken.
//
// The lock is only ever taken with try_lock. small_lock's lock() waits
// with the standard library's atomic wait when the lock is held, and with
// this toolchain (mingw-w64's libstdc++ 12) that wait misses its wake-up:
// two threads contending for the lock stop for ever. So a waiter yields,
// then sleeps in short steps; the lock is held for a copy or one write.
#include "console_buffer.h"

#include <chrono>
#include <thread>

#include "system_calls.h"

small_lock console_lock;
unsigned char console_bytes[CONSOLE_BUFFER_SIZE];
alignas(64) std::atomic<std::size_t> console_used{0};
std::size_t console_limit = CONSOLE_BUFFER_SIZE;
constinit thread_local bool console_kept_here = false;

namespace {

// What a console or a pipe is given per write: small enough to be taken in
// at once while the next piece is collected.
constexpr std::size_t STREAMING_WRITE_SIZE = 8 * 1024;
// How long the end of the process waits for a thread that is writing out.
constexpr int END_WAIT_TRIES = 200;
constexpr auto WAIT_STEP = std::chrono::milliseconds(1);
constexpr unsigned YIELDS_BEFORE_SLEEPING = 64;

bool limit_chosen = false;  // under the lock

void take()
{
    for (unsigned turn = 0; !console_lock.try_lock(); ++turn) {
        if (turn < YIELDS_BEFORE_SLEEPING)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(WAIT_STEP);
    }
    if (!limit_chosen) {
        limit_chosen = true;
        console_limit = win32::standard_output_streams() ? STREAMING_WRITE_SIZE : CONSOLE_BUFFER_SIZE;
    }
}

// With the lock held.
void write_out()
{
    std::size_t used = console_used.load(std::memory_order_relaxed);
    if (used != 0) {
        win32::write_standard_output(console_bytes, used);
        console_used.store(0, std::memory_order_relaxed);
    }
}

}  // namespace

void console_give_back()
{
    console_kept_here = false;
    console_lock.unlock();
}

void console_append_slow(const unsigned char* bytes, std::size_t count)
{
    take();
    std::size_t used = console_used.load(std::memory_order_relaxed);
    if (count > console_limit - used) {
        write_out();
        used = 0;
    }
    if (count < console_limit) {
        std::memcpy(console_bytes + used, bytes, count);
        console_used.store(used + count, std::memory_order_release);
    } else {
        win32::write_standard_output(bytes, count);
    }
    console_lock.unlock();
}

void console_flush()
{
    // What this thread appended is counted until someone writes it out, so
    // an empty buffer needs no lock.
    if (console_used.load(std::memory_order_relaxed) == 0)
        return;
    take();
    write_out();
    console_lock.unlock();
}

void console_flush_from_signal()
{
    // The process is ending (Ctrl-C): a thread stuck in a write of its own
    // does not keep it from ending. The lock is not given back.
    for (int tries = 0; tries < END_WAIT_TRIES; ++tries) {
        if (console_lock.try_lock()) {
            write_out();
            return;
        }
        std::this_thread::sleep_for(WAIT_STEP);
    }
}
