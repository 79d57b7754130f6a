// KbdCharIn over the controlling terminal and the key decoder.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

std::mutex keyboard_lock;
std::atomic<bool> terminal_lost{false};  // end of input or an error on it

// Under keyboard_lock.
key_decoder* decoder = nullptr;
unsigned char unread[INPUT_CHUNK];  // read from the terminal, not yet pushed
std::size_t unread_count = 0;
bool escape_pending = false;  // the decoder holds a possible start of a sequence
keyboard_clock::time_point escape_deadline;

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

// Waits up to timeout_ms (-1: no limit) for bytes and reads them; false
// when none came.
bool read_terminal(int fd, int timeout_ms)
{
    if (unread_count == sizeof unread)
        return true;  // the decoder has not taken what is there yet
    pollfd ready = {fd, POLLIN, 0};
    int polled = ::poll(&ready, 1, timeout_ms);
    if (polled < 0 && errno == EINTR)
        return false;
    if (polled <= 0)
        return false;
    ssize_t got = ::read(fd, unread + unread_count, sizeof unread - unread_count);
    if (got > 0) {
        unread_count += static_cast<std::size_t>(got);
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return false;
    terminal_lost.store(true);
    return false;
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
            return false;
        }
        if (read_terminal(fd, timeout_ms))
            escape_pending = false;
        else if (!wait)
            return false;
    }
}

}  // namespace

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
