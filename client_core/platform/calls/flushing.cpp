// The moments at which what the layer holds leaves, the same on every
// platform (docs/PLATFORM-fast-paths.md, "Who flushes what, and when"):
// before a wait the held pipe writes, then the console; around the
// critical section the writes of other threads and the holder's own held
// writes. What is held, and how it is sent, is the backend's
// (held_writes.h).
#include "console_buffer.h"
#include "critical_section.h"
#include "handle_table.h"
#include "held_writes.h"

namespace {

void wait_for_writes_of(handle_object* object)
{
    object->wait_for_writes();
}

}  // namespace

void flush_before_wait()
{
    send_held_pipe_writes();
    console_flush();
}

void flush_before_wait_from_signal()
{
    send_held_from_signal();
    console_flush_from_signal();
}

// Entering the section takes each pipe's write lock once after closing the
// gate, so a write either finished before or sees the gate closed.
void critical_section_closed()
{
    for_each_handle(wait_for_writes_of);
}

void critical_section_opening()
{
    send_held_pipe_writes();
}
