// KbdCharIn over the controlling terminal and the key decoder.
#include "keyboard.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "console_buffer.h"
#include "held_writes.h"
#include "critical_section.h"
#include "platform/key_decoder.h"
#include "platform/os2_calls.h"
#include "terminal.h"

namespace {

using keyboard_clock = std::chrono::steady_clock;

constexpr std::size_t INPUT_CHUNK = 256;
// A long paste into a host that reads slowly arrives whole up to this size.
constexpr std::size_t TYPED_AHEAD_SIZE = 64 * 1024;
constexpr std::size_t TERMINAL_READ_SIZE = 4096;
constexpr std::size_t READER_STACK_SIZE = 64 * 1024;

std::atomic<bool> terminal_lost{false};  // end of input or an error on it

// The typed-ahead buffer, a ring, and its reader; under typed_lock.
std::mutex typed_lock;
// Never destroyed: the reader may still use it while the process exits.
std::condition_variable& typed_arrived = *new std::condition_variable;
unsigned char typed[TYPED_AHEAD_SIZE];
std::size_t typed_first = 0;
std::size_t typed_count = 0;
bool reader_running = false;

std::mutex keyboard_lock;

// Under keyboard_lock.
key_decoder* decoder = nullptr;
unsigned char unread[INPUT_CHUNK];  // taken from the typed-ahead buffer, not yet pushed
std::size_t unread_count = 0;
bool escape_pending = false;  // the decoder holds a possible start of a sequence
keyboard_clock::time_point escape_deadline;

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
    typed_arrived.notify_all();
    return got > 0;
}

void* keep_reading_terminal(void*)
{
    int fd = controlling_terminal();
    while (read_terminal(fd, -1)) {
    }
    return nullptr;
}

// Under typed_lock.
void start_reader()
{
    if (reader_running)
        return;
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

// Waits up to timeout_ms (-1: no limit) for typed bytes and moves what fits
// into unread; false when none came. Should the reader not start, the
// caller reads the terminal itself.
bool take_typed(int fd, int timeout_ms)
{
    if (unread_count == sizeof unread)
        return true;  // the decoder has not taken what is there yet
    std::unique_lock<std::mutex> hold(typed_lock);
    start_reader();
    if (!reader_running) {
        hold.unlock();
        read_terminal(fd, timeout_ms);
        hold.lock();
    } else {
        auto arrived = [] { return typed_count != 0 || terminal_lost.load(); };
        if (timeout_ms < 0)
            typed_arrived.wait(hold, arrived);
        else
            typed_arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms), arrived);
    }
    std::size_t moved = 0;
    for (; moved < typed_count && unread_count < sizeof unread; ++moved) {
        unread[unread_count++] = typed[typed_first];
        typed_first = (typed_first + 1) % TYPED_AHEAD_SIZE;
    }
    typed_count -= moved;
    return moved != 0;
}

[[noreturn]] void wait_for_ever()
{
    for (;;)
        ::pause();
}

void push_unread()
{
    std::size_t taken = key_decoder_push(decoder, unread, unread_count);
    std::memmove(unread, unread + taken, unread_count - taken);
    unread_count -= taken;
}

int milliseconds_until(keyboard_clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - keyboard_clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void deliver(const KBDKEYINFO& decoded, KBDKEYINFO* key)
{
    key->chChar = decoded.chChar;
    key->chScan = decoded.chScan;
    key->fbStatus = KEY_DELIVERED;
}

// One keystroke into key; false when no-wait found none ready, or the
// terminal is gone.
bool next_key(int fd, bool wait, KBDKEYINFO* key)
{
    if (decoder == nullptr)
        decoder = key_decoder_create(std::getenv("TERM"));
    for (;;) {
        if (unread_count != 0)
            push_unread();
        KBDKEYINFO decoded{};
        key_decoder_result result = key_decoder_next(decoder, &decoded);
        if (result == key_decoder_result::key) {
            deliver(decoded, key);
            return true;
        }
        int timeout_ms = wait ? -1 : 0;
        if (result == key_decoder_result::need_more) {
            // A sequence may still go on: give it the escape delay after its
            // last byte, then let the decoder resolve what it holds.
            if (!escape_pending) {
                escape_pending = true;
                escape_deadline = keyboard_clock::now() + std::chrono::milliseconds(key_decoder_escape_delay_ms);
            }
            int left = milliseconds_until(escape_deadline);
            if (left == 0 || unread_count != 0 || terminal_lost.load()) {
                escape_pending = false;
                if (key_decoder_force(decoder, &decoded) == key_decoder_result::key) {
                    deliver(decoded, key);
                    return true;
                }
                continue;
            }
            if (wait)
                timeout_ms = left;
        } else if (terminal_lost.load()) {
            timeout_ms = 0;  // what was typed before the end still comes out
        }
        if (take_typed(fd, timeout_ms))
            escape_pending = false;
        else if (!wait || terminal_lost.load())
            return false;
    }
}

}  // namespace

void keyboard_start_reading()
{
    if (controlling_terminal() < 0)
        return;
    std::lock_guard<std::mutex> hold(typed_lock);
    start_reader();
}

USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT)
{
    call_gate gate;
    flush_before_wait();
    std::memset(key, 0, sizeof *key);
    bool waiting = wait == IO_WAIT;
    int fd = controlling_terminal();
    if (fd >= 0 && !terminal_lost.load()) {
        std::lock_guard<std::mutex> hold(keyboard_lock);
        if (next_key(fd, waiting, key) || !waiting)
            return NO_ERROR;
    }
    if (waiting)
        wait_for_ever();  // no keyboard; the process ends by other means
    return NO_ERROR;
}
