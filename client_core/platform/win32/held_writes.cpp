// Joined pipe writes (held_writes.h) on Windows: none. A named pipe's
// write is complete when DosWrite returns, so nothing is ever held and
// ATTENTION_PIPE_WRITES stays clear.
#include "held_writes.h"

#include "console_buffer.h"
#include "critical_section.h"
#include "handle_table.h"

namespace {

void wait_for_writes_of(handle_object* object)
{
    object->wait_for_writes();
}

}  // namespace

void send_held_pipe_writes() {}

USHORT send_held_before_read(handle_object*)
{
    return NO_ERROR;
}

void send_held_at_close(joined_pipe*) {}

void flush_before_wait()
{
    console_flush();
}

void flush_before_wait_from_signal()
{
    console_flush_from_signal();
}

// A write of another thread finishes before the section is entered.
void critical_section_closed()
{
    for_each_handle(wait_for_writes_of);
}

void critical_section_opening() {}
