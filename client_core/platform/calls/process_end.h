// How the process ends: in DosExit, on a normal exit, and on the signals that
// end it (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows the console's). Each
// way writes out the console and puts the terminal back. SIGPIPE is ignored,
// so that a closed standard output does not kill the process.
// platform_start (platform/platform_start.h) installs the handlers; the
// ways out themselves are shared by both platforms (process_exit.cpp), and
// end with what the backend supplies (backend.h).
#pragma once

// Writes out the console, stops the handles' helpers, restores the
// terminal and ends the whole process at once.
[[noreturn]] void end_process(int status);

// The hook of a normal exit (std::atexit).
void at_normal_exit();

// From the handler of an ending signal: ends the process as terminate
// would, with status 0 once a pipe was open. Async-signal-safe.
[[noreturn]] void end_on_signal();

// A pipe, or a line to a host, is open (DosOpen): from now on an ending
// signal ends the process with status 0, and the terminal enters terminal
// mode (enter_terminal_mode, backend.h), once.
void note_pipe_opened();

// Whether a pipe was ever opened. Async-signal-safe.
bool pipe_was_opened();
