#include "type_ahead.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// A long paste into a host that reads slowly arrives whole up to this size.
constexpr std::size_t TYPED_AHEAD_SIZE = 64 * 1024;
constexpr std::size_t TERMINAL_READ_SIZE = 4096;
constexpr std::size_t READER_STACK_SIZE = 64 * 1024;
// How long the helper lets the thread in KbdCharIn read before it looks again.
constexpr auto TURN_PAUSE = std::chrono::milliseconds(1);

std::atomic<bool> terminal_lost{false};  // end of input or an error on it

// One thread reads the terminal at a time, so that the bytes keep their
// order: the thread in KbdCharIn reads for itself while it waits for a key
// (a key then costs one wake-up, as without the helper), and the helper
// reads while nobody waits there. The helper waits for input without the
// turn and takes it only to read, when it is free.
std::mutex reading_turn;

// The typed-ahead buffer, a ring, and its reader; under typed_lock.
std::mutex typed_lock;
unsigned char typed[TYPED_AHEAD_SIZE];
std::size_t typed_first = 0;
std::size_t typed_count = 0;
bool reader_running = false;

// Under typed_lock: keeps what fits; the rest is lost.
void keep_typed(const unsigned char* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count && typed_count < TYPED_AHEAD_SIZE; ++i, ++typed_count)
        typed[(typed_first + typed_count) % TYPED_AHEAD_SIZE] = bytes[i];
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
    std::lock_guard<std::mutex> hold(typed_lock);
    if (got > 0)
        keep_typed(chunk, static_cast<std::size_t>(got));
    else
        terminal_lost.store(true);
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
        if (typed_count != 0) {
            std::size_t moved = 0;
            for (; moved < typed_count && moved < room; ++moved) {
                into[moved] = typed[typed_first];
                typed_first = (typed_first + 1) % TYPED_AHEAD_SIZE;
            }
            typed_count -= moved;
            return moved;
        }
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
