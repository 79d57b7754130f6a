// How the process ends: in DosExit, on a normal exit, and on the signals that
// end it (SIGINT, SIGTERM, SIGHUP, SIGQUIT). Each way writes out the console
// and puts the terminal back. SIGPIPE is ignored, so that a closed standard
// output does not kill the process.
#pragma once

// platform_start (platform/platform_start.h) installs the handlers.

// Writes out the console, stops the handles' helpers, restores the
// terminal and ends the whole process at once.
[[noreturn]] void end_process(int status);
