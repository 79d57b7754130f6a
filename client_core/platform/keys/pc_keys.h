// The codes a PC keyboard reports for its keys: the scan code of the key
// that types each ASCII byte, and the scan codes of the cursor, editing and
// function keys alone and with Shift, Ctrl or Alt. Every platform's keyboard
// turns what it reads into these.
#pragma once

#include "platform/os2_calls.h"

// Modifier bits, numbered as xterm numbers them (its parameter less one).
enum : unsigned { PC_SHIFT = 1, PC_ALT = 2, PC_CTRL = 4 };

enum pc_cursor_key : int {
    PC_UP,
    PC_DOWN,
    PC_LEFT,
    PC_RIGHT,
    PC_HOME,
    PC_END,
    PC_PAGE_UP,
    PC_PAGE_DOWN,
    PC_INSERT,
    PC_DELETE,
};

// The scan code of the key that types `byte` (US layout): Ctrl with a
// letter gives the letter's key, BS and DEL Backspace, NUL the key of
// Ctrl-@ (2); 0 for bytes of 0x80 and up.
UCHAR pc_scan_of_byte(unsigned char byte);

// A cursor or editing key; Alt wins over Ctrl, and Shift changes nothing,
// as on a PC keyboard.
UCHAR pc_cursor_scan(pc_cursor_key key, unsigned modifiers);

// F1 (number 1) to F12; Alt wins over Ctrl, Ctrl over Shift.
UCHAR pc_function_scan(int number, unsigned modifiers);

// Alt with a letter (either case) or a digit: the scan code reported with
// character 0.
UCHAR pc_alt_scan(unsigned char letter_or_digit);
