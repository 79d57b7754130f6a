// What a key event of the Windows console is as a PC keystroke record. The
// mapping takes plain types and spells out the Win32 numbers it needs, so
// that it builds and is tested on any platform.
#pragma once

#include "console_key_event.h"
#include "platform/os2_calls.h"

// The bits of dwControlKeyState that matter here.
enum : ULONG {
    CONTROL_STATE_RIGHT_ALT = 0x0001,
    CONTROL_STATE_LEFT_ALT = 0x0002,
    CONTROL_STATE_RIGHT_CTRL = 0x0004,
    CONTROL_STATE_LEFT_CTRL = 0x0008,
    CONTROL_STATE_SHIFT = 0x0010,
    CONTROL_STATE_ENHANCED_KEY = 0x0100,  // a grey key, beside the keypad
};

// Fills chChar, chScan and fbStatus of key and returns true when the event
// is a keystroke; false (key cleared) for a key released, a modifier or lock
// key alone, and a key a PC keyboard gives no record for.
bool console_key_record(const console_key_event& event, KBDKEYINFO* key);
