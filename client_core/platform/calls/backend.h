// What a platform supplies to the platform calls. The entry points of the
// calls (calls_*.cpp here), the handle table, the standard handles and the
// ways out of the process are shared by every platform; a backend (posix/,
// win32/) implements what this header declares, and the shared part uses
// nothing else of it. A backend uses nothing of another.
//
// - Console output: where the console buffer's bytes go, and the fresh line
//   at an end by signal (console_output.h).
// - Objects over descriptors, standard input among them (fd_object.h), and
//   files and devices by name (file_object.h, and below).
// - Opening a pipe or a name (below).
// - Joined pipe writes: the holding and the sending (held_writes.h).
// - Terminal mode while a pipe is open (below).
// - The keyboard: the keys of KbdCharIn (below).
// - The end of the process (below), and platform_start
//   (platform/platform_start.h), which makes the ending signals and a
//   normal exit take the shared ways out (process_end.h).
// - The calls that are the platform's own whole: threads (_beginthread,
//   os2_calls.h), which passes the critical section's gate
//   (common/critical_section.h) like the shared calls, and the check of a
//   host's file name (platform/confined_names.h).
#pragma once

#include "console_output.h"
#include "fd_object.h"
#include "handle_object.h"
#include "pipe_name.h"

// Opening a pipe or a name.

// The state of a pipe handle: read/write, deny none, not inherited.
constexpr USHORT PIPE_STATE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE | OPEN_NO_INHERIT;

// DosOpen of a pipe name: the object for its kind of pipe, which the
// caller puts in the handle table.
USHORT open_pipe_object(const pipe_name& name, handle_object** object);

// DosOpen for a name that is not a pipe name. Action: 1 the file existed,
// 2 it was created. A character device or FIFO opened for reading and
// writing becomes a line (handle_object::is_line); a folder is refused
// with 5.
USHORT open_file(const char* name, USHORT open_flags, USHORT open_mode, handle_object** object, USHORT* action);

// DosDelete of a file name.
USHORT delete_file(const char* name);

// A pipe or a line opened: while one is open every file name is the
// host's (the programs open no other file once connected, and never close
// the pipe). POSIX resolves each beneath the folder that was current when
// the last of them opened (resolve_beneath.h); Windows refuses the names
// that would reach another folder, drive or device (windows_names.h).
void confine_file_names();
// That pipe or line is closed.
void release_file_names();

// Terminal mode.

// The first pipe or line is open (note_pipe_opened, process_end.h): the
// terminal (on Windows the console) takes the settings that hold while a
// pipe is open. Called once.
void enter_terminal_mode();

// On every way out of the process: puts back the settings saved when
// terminal mode was entered, nothing when it was not; no mode is set again
// after it. Async-signal-safe.
void restore_terminal();

// The keyboard.

// One keystroke into key (chChar, chScan, fbStatus KEY_DELIVERED): when
// wait, once one is typed, else only if one is there. False when none is
// there, or there is no keyboard, or it is gone.
bool read_key(bool wait, KBDKEYINFO* key);

// KbdCharIn waits for a key that no keyboard will bring: for ever, until
// the process ends by other means.
[[noreturn]] void wait_for_ever();

// The end of the process.

// Ends the process now, with no exit hooks.
[[noreturn]] void end_now(int status);

// After the console is written out on the way out: the line that tells how
// many typed bytes the keyboard's type-ahead lost, once, if it lost any (on
// Windows the console keeps what is typed itself and loses nothing).
// Async-signal-safe.
void report_typed_lost();
