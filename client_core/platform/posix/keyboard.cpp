// The keys of KbdCharIn (read_key, backend.h) from the type-ahead buffer,
// through the key decoder.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "backend.h"
#include "platform/keys/key_decoder.h"
#include "terminal.h"
#include "type_ahead.h"

namespace {

using keyboard_clock = std::chrono::steady_clock;

constexpr std::size_t INPUT_CHUNK = 256;

std::mutex keyboard_lock;

// Under keyboard_lock.
key_decoder* decoder = nullptr;
unsigned char unread[INPUT_CHUNK];  // taken from the type-ahead buffer, not yet pushed
std::size_t unread_count = 0;
bool escape_pending = false;  // the decoder holds a possible start of a sequence
keyboard_clock::time_point escape_deadline;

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
            if (left == 0 || unread_count != 0 || terminal_lost_for_keys()) {
                escape_pending = false;
                if (key_decoder_force(decoder, &decoded) == key_decoder_result::key) {
                    deliver(decoded, key);
                    return true;
                }
                continue;
            }
            if (wait)
                timeout_ms = left;
        } else if (terminal_lost_for_keys()) {
            timeout_ms = 0;  // what was typed before the end still comes out
        }
        // With no room the decoder has not taken what is there yet.
        std::size_t room = sizeof unread - unread_count;
        std::size_t moved = room == 0 ? 0 : take_typed(fd, timeout_ms, unread + unread_count, room);
        unread_count += moved;
        if (moved != 0 || room == 0)
            escape_pending = false;
        else if (!wait || terminal_lost_for_keys())
            return false;
    }
}

}  // namespace

bool read_key(bool wait, KBDKEYINFO* key)
{
    int fd = controlling_terminal();
    if (fd < 0 || terminal_lost_for_keys())
        return false;  // no keyboard, or it is gone
    std::lock_guard<std::mutex> hold(keyboard_lock);
    return next_key(fd, wait, key);
}

void wait_for_ever()
{
    for (;;)
        ::pause();
}
