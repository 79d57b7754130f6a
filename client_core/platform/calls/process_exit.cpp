// The ways out of the process that both platforms share.
#include "backend.h"
#include "console_output.h"
#include "handle_table.h"
#include "held_writes.h"
#include "process_end.h"

#include <atomic>
#include <mutex>

namespace {

// The status of an end by signal. The rule is the programs' (terminate
// and pipe_connected, client_core/startup.cpp): 0 once the pipe had been
// opened, else 1. A signal handler cannot ask the programs, so the layer
// keeps its own note of the open, pipe_opened, here and nowhere else.
constexpr int STATUS_CONNECTED = 0;
constexpr int STATUS_NOT_CONNECTED = 1;

std::mutex open_lock;
std::atomic<bool> pipe_opened{false};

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

void note_pipe_opened()
{
    std::lock_guard<std::mutex> hold(open_lock);
    if (pipe_opened.exchange(true))
        return;
    enter_terminal_mode();
}

bool pipe_was_opened()
{
    return pipe_opened.load(std::memory_order_acquire);
}
