// Joined pipe writes (held_writes.h) on Windows: none. A named pipe's
// write is complete when DosWrite returns, so nothing is ever held and
// ATTENTION_PIPE_WRITES stays clear.
#include "held_writes.h"

void send_held_pipe_writes() {}

USHORT send_held_before_read(handle_object*)
{
    return NO_ERROR;
}

void send_held_at_close(joined_pipe*) {}

void send_held_from_signal() {}
