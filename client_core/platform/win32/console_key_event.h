// A key event of the Windows console (the fields of the KEY_EVENT_RECORD
// that ReadConsoleInputW reports which the key mapping reads), in plain
// types: system_console.cpp fills it, console_keys.cpp maps it.
#pragma once

struct console_key_event {
    bool key_down;
    unsigned short virtual_key;
    unsigned short scan_code;     // as the console gives it; 0 when it left it out
    bool has_character;           // the event carries a character (UnicodeChar is not 0)
    unsigned char character;      // that character in the console's input code page
    unsigned long control_state;  // dwControlKeyState
};
