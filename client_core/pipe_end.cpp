#include "pipe_end.h"

#include "console.h"
#include "startup.h"

void end_if_pipe_lost(USHORT result)
{
    switch (result) {
    case ERROR_BROKEN_PIPE:
        put_line("Broken Pipe!");
        terminate();
    case ERROR_BAD_PIPE:
        put_line("Bad Pipe!");
        terminate();
    case ERROR_PIPE_NOT_CONNECTED:
        put_line("Pipe Disconnected!");
        terminate();
    default:
        return;
    }
}
