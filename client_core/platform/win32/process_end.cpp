// How the process ends on Windows: in DosExit, on a normal exit, and on
// the console's signals (Ctrl-C, Ctrl-Break, the window closed, log-off,
// shut-down). Each way writes out the console and puts its modes back.
#include "process_end.h"

#include <cstdlib>

#include "held_writes.h"
#include "handle_table.h"
#include "platform/platform_start.h"
#include "system_calls.h"
#include "terminal.h"

namespace {

constexpr unsigned STATUS_CONNECTED = 0;
constexpr unsigned STATUS_NOT_CONNECTED = 1;

// Ends the process as terminate would: status 0 once a pipe was open.
void on_console_signal()
{
    flush_before_wait_from_signal();
    restore_terminal();
    win32::end_now(pipe_was_opened() ? STATUS_CONNECTED : STATUS_NOT_CONNECTED);
}

void at_normal_exit()
{
    flush_before_wait();
    restore_terminal();
}

void stop_helpers_of(handle_object* object)
{
    object->at_process_end();
}

}  // namespace

void platform_start()
{
    win32::on_console_signal(on_console_signal);
    std::atexit(at_normal_exit);
}

void end_process(int status)
{
    flush_before_wait();
    for_each_handle(stop_helpers_of);
    restore_terminal();
    win32::end_now(static_cast<unsigned>(status));
}
