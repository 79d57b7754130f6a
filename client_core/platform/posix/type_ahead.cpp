#include "type_ahead.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "backend.h"

namespace {

// The type-ahead buffer starts at this size and grows as a paste into a host
// that reads slowly needs it, up to the bound; only past that are typed bytes
// lost. Once it is empty again it gives the grown memory back.
constexpr std::size_t TYPED_AHEAD_START = 64 * 1024;
constexpr std::size_t TYPED_AHEAD_BOUND = 16 * 1024 * 1024;
constexpr std::size_t TERMINAL_READ_SIZE = 4096;
constexpr std::size_t READER_STACK_SIZE = 64 * 1024;
// How long the helper lets the thread in KbdCharIn read before it looks again.
constexpr auto TURN_PAUSE = std::chrono::milliseconds(1);

std::atomic<bool> terminal_lost{false};  // end of input or an error on it

// Typed bytes that did not fit; read by the end of the process, from a
// signal handler too.
std::atomic<unsigned long long> typed_lost{0};
static_assert(std::atomic<unsigned long long>::is_always_lock_free);

// One thread reads the terminal at a time, so that the bytes keep their
// order: the thread in KbdCharIn reads for itself while it waits for a key
// (a key then costs one wake-up, as without the helper), and the helper
// reads while nobody waits there. The helper waits for input without the
// turn and takes it only to read, when it is free.
std::mutex reading_turn;

// The typed-ahead buffer, a ring, and its reader; under typed_lock. A
// plain pointer: the reader may still run while the process's statics are
// destroyed at exit.
std::mutex typed_lock;
unsigned char* typed = nullptr;
std::size_t typed_size = 0;
std::size_t typed_first = 0;
std::size_t typed_count = 0;
// Bytes have been dropped, and the buffer has not had room for half the
// bound since: the bell has rung for this overflow.
bool overflowing = false;
bool reader_running = false;

// Under typed_lock: a buffer of at least `wanted` bytes (at most the
// bound), the bytes kept moved to its front; the old one when no memory
// comes.
void grow_typed(std::size_t wanted)
{
    std::size_t size = typed_size == 0 ? TYPED_AHEAD_START : typed_size;
    while (size < wanted && size < TYPED_AHEAD_BOUND)
        size *= 2;
    size = std::min(size, TYPED_AHEAD_BOUND);
    if (size <= typed_size)
        return;
    auto* grown = new (std::nothrow) unsigned char[size];
    if (grown == nullptr)
        return;
    if (typed_count != 0) {
        std::size_t to_end = std::min(typed_count, typed_size - typed_first);
        std::memcpy(grown, typed + typed_first, to_end);
        std::memcpy(grown + to_end, typed, typed_count - to_end);
    }
    delete[] typed;
    typed = grown;
    typed_size = size;
    typed_first = 0;
}

// Under typed_lock: keeps what fits; the rest is lost and counted. True
// when this begins an overflow: the bell is to ring.
bool keep_typed(const unsigned char* bytes, std::size_t count)
{
    if (typed_count + count > typed_size)
        grow_typed(typed_count + count);
    std::size_t kept = std::min(count, typed_size - typed_count);
    if (kept != 0) {
        std::size_t end = (typed_first + typed_count) % typed_size;
        std::size_t to_end = std::min(kept, typed_size - end);
        std::memcpy(typed + end, bytes, to_end);
        std::memcpy(typed, bytes + to_end, kept - to_end);
        typed_count += kept;
    }
    if (kept == count) {
        if (typed_count <= TYPED_AHEAD_BOUND / 2)
            overflowing = false;
        return false;
    }
    typed_lost.fetch_add(count - kept, std::memory_order_relaxed);
    return !std::exchange(overflowing, true);
}

// Under typed_lock: up to room bytes out of the buffer, oldest first.
std::size_t take_kept(unsigned char* into, std::size_t room)
{
    std::size_t moved = std::min(typed_count, room);
    std::size_t to_end = std::min(moved, typed_size - typed_first);
    std::memcpy(into, typed + typed_first, to_end);
    std::memcpy(into + to_end, typed, moved - to_end);
    typed_first = (typed_first + moved) % typed_size;
    typed_count -= moved;
    if (typed_count == 0 && typed_size > TYPED_AHEAD_START) {
        delete[] typed;
        typed = nullptr;
        typed_size = 0;
        typed_first = 0;
    }
    return moved;
}

// The terminal's own bell, as when its input queue is full. Through a
// descriptor of its own that never waits: the reader must not stop for a
// terminal that does not take output.
void ring_bell()
{
    int fd = ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return;
    const char bell = '\a';
    [[maybe_unused]] ssize_t written = ::write(fd, &bell, 1);
    ::close(fd);
}

// Waits up to timeout_ms (-1: no limit) for the terminal and reads what it
// has into the typed-ahead buffer; false once the terminal is gone.
bool read_terminal(int fd, int timeout_ms)
{
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0)
        return true;
    unsigned char chunk[TERMINAL_READ_SIZE];
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    bool bell = false;
    {
        std::lock_guard<std::mutex> hold(typed_lock);
        if (got > 0)
            bell = keep_typed(chunk, static_cast<std::size_t>(got));
        else
            terminal_lost.store(true);
    }
    if (bell)
        ring_bell();
    return got > 0;
}

int reader_fd = -1;  // under typed_lock until the reader starts

void* keep_reading_terminal(void*)
{
    int fd = reader_fd;
    for (;;) {
        pollfd ready = {fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0 && errno != EINTR)
            return nullptr;
        // The thread in KbdCharIn reads for itself: it is let be, so that
        // nothing of the helper lies on the way of a key.
        std::unique_lock<std::mutex> turn(reading_turn, std::try_to_lock);
        if (!turn.owns_lock()) {
            std::this_thread::sleep_for(TURN_PAUSE);
            continue;
        }
        if (!read_terminal(fd, 0))
            return nullptr;
    }
}

// Under typed_lock.
void start_reader(int fd)
{
    if (reader_running)
        return;
    reader_fd = fd;
    // The reader takes no signal: those stay with the program's threads.
    // SIGTTIN excepted: a read while the process is in the background then
    // stops the process, as a read of a program thread would, instead of
    // failing as if the terminal were gone.
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, READER_STACK_SIZE);
    sigset_t every_signal;
    sigset_t before;
    ::sigfillset(&every_signal);
    ::sigdelset(&every_signal, SIGTTIN);
    ::pthread_sigmask(SIG_SETMASK, &every_signal, &before);
    pthread_t reader;
    reader_running = ::pthread_create(&reader, &attributes, keep_reading_terminal, nullptr) == 0;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::pthread_attr_destroy(&attributes);
}

}  // namespace

void keyboard_start_reading(int fd)
{
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> hold(typed_lock);
    start_reader(fd);
}

bool terminal_lost_for_keys()
{
    return terminal_lost.load();
}

std::size_t take_typed(int fd, int timeout_ms, unsigned char* into, std::size_t room)
{
    if (room == 0)
        return 0;
    std::lock_guard<std::mutex> turn(reading_turn);
    {
        std::lock_guard<std::mutex> hold(typed_lock);
        start_reader(fd);
        if (typed_count != 0)
            return take_kept(into, room);
        if (terminal_lost.load())
            return 0;
    }
    // Nothing kept: this thread reads for itself, holding the turn.
    pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, timeout_ms) <= 0)
        return 0;
    ssize_t got = ::read(fd, into, room);
    if (got > 0)
        return static_cast<std::size_t>(got);
    if (got == 0 || (errno != EINTR && errno != EAGAIN))
        terminal_lost.store(true);
    return 0;
}

void report_typed_lost()
{
    unsigned long long lost = typed_lost.exchange(0, std::memory_order_relaxed);
    if (lost == 0)
        return;
    // Formatted by hand: no formatting call of the C library is safe in a
    // signal handler.
    static constexpr char BEFORE[] = "Type-ahead full: ";
    static constexpr char AFTER[] = " typed bytes were lost.\r\n";
    char line[sizeof BEFORE + 20 + sizeof AFTER];
    char digits[20];
    std::size_t digit_count = 0;
    for (; lost != 0 || digit_count == 0; lost /= 10)
        digits[digit_count++] = static_cast<char>('0' + lost % 10);
    std::size_t length = sizeof BEFORE - 1;
    std::memcpy(line, BEFORE, length);
    while (digit_count != 0)
        line[length++] = digits[--digit_count];
    std::memcpy(line + length, AFTER, sizeof AFTER - 1);
    length += sizeof AFTER - 1;
    for (std::size_t done = 0; done < length;) {
        ssize_t written = ::write(STDOUT_FILENO, line + done, length - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        done += static_cast<std::size_t>(written);
    }
}
