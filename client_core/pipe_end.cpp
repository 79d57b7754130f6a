#include "pipe_end.h"

#include "console.h"
#include "startup.h"

namespace {

const char* loss_message(USHORT result)
{
    switch (result) {
    case ERROR_BROKEN_PIPE:
        return "Broken Pipe!";
    case ERROR_BAD_PIPE:
        return "Bad Pipe!";
    case ERROR_PIPE_NOT_CONNECTED:
        return "Pipe Disconnected!";
    default:
        return nullptr;
    }
}

}  // namespace

bool pipe_lost(USHORT result)
{
    return loss_message(result) != nullptr;
}

void end_if_pipe_lost(USHORT result)
{
    const char* message = loss_message(result);
    if (message == nullptr)
        return;
    // The thread that meets the loss first holds the critical section while
    // it tells it and ends the process: another that meets it too stops at
    // its next platform call, so the message is shown once.
    DosEnterCritSec();
    put_line(message);
    terminate();
}
