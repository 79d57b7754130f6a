#include "console_buffer.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "held_writes.h"

small_lock console_lock;
unsigned char console_bytes[CONSOLE_BUFFER_SIZE];
alignas(64) std::atomic<std::size_t> console_used{0};  // written for every byte: a line of its own
std::size_t console_limit = CONSOLE_BUFFER_SIZE;
constinit thread_local bool console_kept_here = false;

namespace {

constexpr int STANDARD_OUTPUT_FD = 1;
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

// Gives the lock back when a thread that keeps it ends.
pthread_key_t thread_end_key;
std::once_flag thread_end_key_made;
constinit thread_local bool thread_end_noted = false;

// Every byte, through partial writes, interruptions and a non-blocking
// descriptor; on any other error the rest is dropped (nobody is reading).
void write_all(const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t put = ::write(STANDARD_OUTPUT_FD, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd ready = {STANDARD_OUTPUT_FD, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return;
    }
}

void choose_limit()
{
    limit_chosen = true;
    struct stat facts {};
    bool streaming = ::isatty(STANDARD_OUTPUT_FD) != 0 ||
                     (::fstat(STANDARD_OUTPUT_FD, &facts) == 0 && (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)));
    console_limit = streaming ? STREAMING_WRITE_SIZE : CONSOLE_BUFFER_SIZE;
}

// With the lock held: the keeper is about to write out or empty the buffer.
// Once a signal handler has started to, the process is ending: wait for it.
void enter_writing()
{
    int expected = NOBODY;
    while (!console_writer.compare_exchange_weak(expected, KEEPER, std::memory_order_acquire)) {
        if (expected == SIGNAL_HANDLER)
            ::pause();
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
        write_all(console_bytes, used);
        console_used.store(0, std::memory_order_relaxed);
    }
}

void at_thread_end(void*)
{
    console_release();
}

void note_thread_end()
{
    thread_end_noted = true;
    std::call_once(thread_end_key_made, [] { ::pthread_key_create(&thread_end_key, at_thread_end); });
    ::pthread_setspecific(thread_end_key, &thread_end_noted);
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
        ::sched_yield();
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
    // The buffer is filled up to its limit and written out whole, so that a
    // run of bytes that does not fit makes full pieces, not a short one
    // before it; whole pieces of a long run go out straight from the caller.
    std::size_t used = console_used.load(std::memory_order_relaxed);
    while (count > 0) {
        if (used == console_limit) {
            write_out();
            used = 0;
        }
        if (used == 0 && count >= console_limit) {
            std::size_t whole = count - count % console_limit;
            write_all(bytes, whole);
            bytes += whole;
            count -= whole;
            continue;
        }
        std::size_t part = count < console_limit - used ? count : console_limit - used;
        std::memcpy(console_bytes + used, bytes, part);
        used += part;
        bytes += part;
        count -= part;
        console_used.store(used, std::memory_order_release);
    }
    leave_writing();
}

void console_flush()
{
    send_held_pipe_writes();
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
    send_held_pipe_writes_from_signal();
    // Whoever keeps the lock may still be appending: what console_used
    // counts is in place. The handler ends the process, so the mark stays.
    int expected = NOBODY;
    if (console_writer.compare_exchange_strong(expected, SIGNAL_HANDLER, std::memory_order_acquire))
        write_all(console_bytes, console_used.load(std::memory_order_acquire));
}
