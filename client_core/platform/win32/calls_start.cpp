// platform_start on Windows: the console's signals (Ctrl-C, Ctrl-Break,
// the window closed, log-off, shut-down) end the process as the ending
// signals do elsewhere, which puts the console's modes back; a normal exit
// writes out the console.
#include <cstdlib>

#include "platform/platform_start.h"
#include "process_end.h"
#include "system_calls.h"

void platform_start()
{
    win32::on_console_signal(end_on_signal);
    std::atexit(at_normal_exit);
}
