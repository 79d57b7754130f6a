#include "console_buffer.h"

#include <chrono>
#include <thread>

#include "console_output.h"

small_lock console_lock;
unsigned char console_bytes[CONSOLE_BUFFER_SIZE];
alignas(64) std::atomic<std::size_t> console_used{0};  // written for every byte: a line of its own
std::size_t console_limit = CONSOLE_BUFFER_SIZE;
constinit thread_local bool console_kept_here = false;

namespace {

// What a terminal or a pipe is given per write: small enough to be taken in
// at once while the next piece is collected.
constexpr std::size_t STREAMING_WRITE_SIZE = 8 * 1024;
// How long a keeper that gave the lock up lets the asking thread go first.
constexpr unsigned HAND_OVER_TURNS = 1000;

// Who writes the buffer out or empties it: nobody, the keeper (inside the
// slow paths, lock held), or a signal handler that ends the process.
enum : int { NOBODY = 0, KEEPER = 1, SIGNAL_HANDLER = 2 };
std::atomic<int> console_writer{NOBODY};

bool limit_chosen = false;  // under the lock
bool output_streams = false;  // set with the limit

// Gives the lock back when a thread that keeps it ends.
struct thread_end_hook {
    ~thread_end_hook() { console_release(); }
};
constinit thread_local bool thread_end_noted = false;

void choose_limit()
{
    limit_chosen = true;
    output_streams = console_output_streams();
    console_limit = output_streams ? STREAMING_WRITE_SIZE : CONSOLE_BUFFER_SIZE;
}

// With the lock held: the keeper is about to write out or empty the buffer.
// Once a signal handler has started to, the process is ending: wait for it.
void enter_writing()
{
    int expected = NOBODY;
    while (!console_writer.compare_exchange_weak(expected, KEEPER, std::memory_order_acquire)) {
        if (expected == SIGNAL_HANDLER)
            for (;;)
                std::this_thread::sleep_for(std::chrono::hours(1));
        expected = NOBODY;
    }
}

void leave_writing()
{
    console_writer.store(NOBODY, std::memory_order_release);
}

// With the lock held, inside enter_writing.
void write_out()
{
    std::size_t used = console_used.load(std::memory_order_relaxed);
    if (used != 0) {
        console_write_out(console_bytes, used);
        console_used.store(0, std::memory_order_relaxed);
    }
}

void note_thread_end()
{
    thread_end_noted = true;
    thread_local thread_end_hook hook;
    (void)hook;
}

void take()
{
    platform_attention.fetch_add(ATTENTION_CONSOLE_WAITER, std::memory_order_relaxed);
    console_lock.lock();
    platform_attention.fetch_sub(ATTENTION_CONSOLE_WAITER, std::memory_order_relaxed);
    console_kept_here = true;
    if (!limit_chosen)
        choose_limit();
    if (!thread_end_noted)
        note_thread_end();
}

// Another thread asked: it gets the lock before this one takes it again.
void hand_over()
{
    console_give_back();
    for (unsigned turn = 0; turn < HAND_OVER_TURNS && attention_console_waiters(); ++turn)
        std::this_thread::yield();
    take();
}

}  // namespace

void console_give_back()
{
    console_kept_here = false;
    console_lock.unlock();
}

void console_append_slow(const unsigned char* bytes, std::size_t count)
{
    if (!console_kept_here)
        take();
    else if (attention_console_waiters())
        hand_over();
    enter_writing();
    std::size_t used = console_used.load(std::memory_order_relaxed);
    if (!output_streams && count >= CONSOLE_STRAIGHT_MIN) {
        // A long run to a file or device leaves at once, after what is
        // held, in one write and without being copied.
        console_write_out_both(console_bytes, used, bytes, count);
        console_used.store(0, std::memory_order_relaxed);
        leave_writing();
        return;
    }
    // Otherwise the buffer is filled up to its limit and written out whole,
    // so that a run that does not fit makes full pieces, not a short one
    // before it: the buffer's bytes and the caller's that fill it leave
    // together, uncopied, and whole pieces of the rest straight from the
    // caller, one write each.
    if (used != 0 && count >= console_limit - used) {
        std::size_t part = console_limit - used;
        console_write_out_both(console_bytes, used, bytes, part);
        console_used.store(0, std::memory_order_relaxed);
        used = 0;
        bytes += part;
        count -= part;
    }
    for (; count >= console_limit; bytes += console_limit, count -= console_limit)
        console_write_out(bytes, console_limit);
    if (count != 0) {
        std::memcpy(console_bytes + used, bytes, count);
        console_used.store(used + count, std::memory_order_release);
    }
    leave_writing();
}

void console_flush()
{
    // Bytes this thread appended stay counted until someone writes them
    // out, so an empty buffer needs no lock.
    if (!console_kept_here && console_used.load(std::memory_order_relaxed) == 0)
        return;
    if (!console_kept_here)
        take();
    enter_writing();
    write_out();
    leave_writing();
    console_give_back();
}

void console_flush_from_signal()
{
    // Whoever keeps the lock may still be appending: what console_used
    // counts is in place. The handler ends the process, so the mark stays.
    int expected = NOBODY;
    if (console_writer.compare_exchange_strong(expected, SIGNAL_HANDLER, std::memory_order_acquire))
        console_write_out(console_bytes, console_used.load(std::memory_order_acquire));
}
