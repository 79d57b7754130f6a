// The keys of KbdCharIn (read_key, backend.h) from the console's input
// events, through the mapping of console_keys.h.
#include <mutex>

#include "backend.h"
#include "console_keys.h"
#include "console_mode.h"

namespace {

std::mutex keyboard_lock;

// Under keyboard_lock: the records of the last key event not handed out
// yet (a character that takes several bytes in the input code page, all of
// it repeated as often as the event says), and whether the input failed.
struct pending_keys {
    KBDKEYINFO records[win32::LARGEST_CHARACTER_BYTES];
    int count = 0;
    int next = 0;
    unsigned repeats_left = 0;
};
pending_keys pending;
bool input_lost = false;

bool take_pending(KBDKEYINFO* key)
{
    if (pending.next == pending.count) {
        if (pending.repeats_left == 0)
            return false;
        --pending.repeats_left;
        pending.next = 0;
    }
    *key = pending.records[pending.next++];
    return true;
}

// Makes the records of one key event pending; none for an event that is
// no keystroke.
void take_event(const win32::console_key_input& typed)
{
    KBDKEYINFO first{};
    if (!console_key_record(typed.event, &first))
        return;
    pending.records[0] = first;
    pending.count = 1;
    pending.next = 0;
    // The further bytes of a character that takes more than one: plain,
    // without a scan code.
    bool whole_character = first.chChar != 0 && first.chChar == typed.bytes[0];
    for (int at = 1; whole_character && at < typed.byte_count; ++at) {
        pending.records[at] = first;
        pending.records[at].chChar = typed.bytes[at];
        pending.records[at].chScan = 0;
        pending.count = at + 1;
    }
    pending.repeats_left = typed.repeat > 1 ? typed.repeat - 1 : 0;
}

// One keystroke into key; false when no-wait found none ready, or the
// console's input is gone.
bool next_key(win32::handle input, bool wait, KBDKEYINFO* key)
{
    while (!take_pending(key)) {
        if (input_lost)
            return false;
        win32::console_key_input typed{};
        switch (win32::read_console_key(input, wait, &typed)) {
        case win32::input_result::key:
            take_event(typed);
            break;
        case win32::input_result::other:
            break;
        case win32::input_result::none:
            return false;
        case win32::input_result::lost:
            input_lost = true;
            return false;
        }
    }
    return true;
}

}  // namespace

bool read_key(bool wait, KBDKEYINFO* key)
{
    win32::handle input = console_input();
    if (input == win32::no_handle())
        return false;  // no console
    std::lock_guard<std::mutex> hold(keyboard_lock);
    return next_key(input, wait, key);
}

void wait_for_ever()
{
    win32::sleep_for_ever();
}
