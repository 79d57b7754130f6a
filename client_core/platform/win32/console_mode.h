// The console while a pipe is open (console mode), and its input: terminal
// mode (enter_terminal_mode, restore_terminal of backend.h) for the Windows
// console.
//
// When a pipe opens, the layer saves the modes of the console that it
// changes and sets them: on the output (when standard output is a console)
// the processing of escape sequences, with line feeds left as they are, so
// that the host's bytes act on the screen exactly as sent; on the input,
// Ctrl-C as a signal and keys as key events (not as escape sequences).
// restore_terminal puts back every mode it changed, and the end of the
// process calls it on every way out.
#pragma once

#include "system_calls.h"

// The console's input (CONIN$, whatever standard input is), opened once;
// win32::no_handle() when the process has no console.
win32::handle console_input();
