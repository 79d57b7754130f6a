// How the process ends on Windows: the console's signals (Ctrl-C,
// Ctrl-Break, the window closed, log-off, shut-down) end it as the ending
// signals do elsewhere (process_exit.cpp), which puts the console's modes
// back.
#include "process_end.h"

#include <cstdlib>

#include "platform/platform_start.h"
#include "system_calls.h"

void platform_start()
{
    win32::on_console_signal(end_on_signal);
    std::atexit(at_normal_exit);
}

void end_now(int status)
{
    win32::end_now(static_cast<unsigned>(status));
}
