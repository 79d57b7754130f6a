#include "pipe_end.h"

#include <atomic>

#include "console.h"
#include "startup.h"

namespace {

constexpr ULONG WAIT_FOR_END_MS = 1000;

std::atomic<bool> loss_told{false};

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
    if (loss_told.exchange(true)) {
        for (;;)
            DosSleep(WAIT_FOR_END_MS);  // the thread that tells the loss ends the process
    }
    put_line(message);
    terminate();
}
