// Talking to the user while a remote pipe opens: notices on standard
// output, among the program's own messages; questions such as a password,
// and the server's words that go with them, on the controlling terminal,
// where the user answers them whatever standard output is. Terminal mode is
// not entered yet at that point, so the terminal still edits lines.
#pragma once

#include <string>
#include <string_view>

// Writes one line to standard output (after what the program wrote), at
// once.
void remote_notice(std::string_view line);

// Writes one line that goes with the next question to the controlling
// terminal; nothing without one (no question can be asked then).
void show_on_terminal(std::string_view line);

// Asks `prompt` on the controlling terminal and reads one line; with `echo`
// false what is typed is not shown. False without a terminal or when input
// ends. An ending signal while asking puts the terminal back first.
bool ask_on_terminal(std::string_view prompt, bool echo, std::string* answer);

// Text that came from the server, safe to show: control characters become '?'.
std::string printable(std::string_view text);

// Overwrites a secret before its memory is released.
void wipe(std::string* secret);
