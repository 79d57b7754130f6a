// The controlling terminal: the keyboard's source, and the settings that
// hold while a pipe is open (terminal mode).
#pragma once

// /dev/tty, opened once; -1 when the process has no controlling terminal.
int controlling_terminal();

// A pipe, or a line to a host (line_object.h), is open: from now on the
// process ends with status 0, and the terminal (if any) enters terminal
// mode, once.
void note_pipe_opened();

// Whether a pipe was ever opened (async-signal-safe).
bool pipe_was_opened();

// The end of the process: puts back the settings saved when terminal mode
// was entered (nothing when it was not, or while the terminal is another
// process group's), then those of the lines (line_modes.h); no mode is set
// again after it. Async-signal-safe.
void restore_terminal();

// A stop from outside: the terminal's and the lines' settings as they were,
// while the process is stopped; after it, their modes again (the terminal's
// only while this process group has it). With the turn held (mode_turn.h).
// Async-signal-safe.
void give_modes_back_for_stop();
void set_modes_again();

// Whether the controlling terminal is this process group's now (false
// without one). Async-signal-safe.
bool terminal_is_this_groups();
