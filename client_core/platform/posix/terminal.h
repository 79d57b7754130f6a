// The controlling terminal: the keyboard's source, and the settings that
// hold while a pipe is open (terminal mode). Here enter_terminal_mode
// (backend.h) sets them on the controlling terminal, if there is one, and
// starts reading the keyboard; restore_terminal puts back the settings
// saved then (nothing while the terminal is another process group's), then
// those of the lines (line_modes.h).
#pragma once

#include <termios.h>

#include <string_view>

// /dev/tty, opened once; -1 when the process has no controlling terminal.
int controlling_terminal();

// A stop from outside: the terminal's and the lines' settings as they were,
// while the process is stopped; after it, their modes again (the terminal's
// only while this process group has it). With the turn held (mode_turn.h).
// Async-signal-safe.
void give_modes_back_for_stop();
void set_modes_again();

// Writes all of `bytes` to `fd`, giving up on an error other than EINTR.
// Async-signal-safe.
void write_whole(int fd, std::string_view bytes);

// Whether the controlling terminal is this process group's now (false
// without one). Async-signal-safe.
bool terminal_is_this_groups();

// A question asked on the terminal while a pipe opens (remote_terminal.h):
// from question_opens to question_closes a stop gives the terminal the
// settings the question found, dropping a half-typed answer (the shell
// would read it), and a continue sets the question's own settings again
// and shows its prompt once more: a password is never echoed after fg.
// With the turn held (mode_turn.h).
void question_opens(int fd, const termios& found, const termios& asking, std::string_view prompt);
void question_closes();
