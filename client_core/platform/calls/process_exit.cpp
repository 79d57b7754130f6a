// The ways out of the process that both platforms share.
#include "backend.h"
#include "console_output.h"
#include "handle_table.h"
#include "held_writes.h"
#include "process_end.h"
#include "terminal.h"

namespace {

constexpr int STATUS_CONNECTED = 0;
constexpr int STATUS_NOT_CONNECTED = 1;

void stop_helpers_of(handle_object* object)
{
    object->at_process_end();
}

}  // namespace

void at_normal_exit()
{
    flush_before_wait();
    report_typed_lost();
    restore_terminal();
}

void end_on_signal()
{
    flush_before_wait_from_signal();
    console_end_line();
    report_typed_lost();
    restore_terminal();
    end_now(pipe_was_opened() ? STATUS_CONNECTED : STATUS_NOT_CONNECTED);
}

void end_process(int status)
{
    flush_before_wait();
    report_typed_lost();
    for_each_handle(stop_helpers_of);
    restore_terminal();
    end_now(status);
}
