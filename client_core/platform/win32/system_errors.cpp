#include "system_errors.h"

namespace {

// Windows codes that differ from the numbers the programs know.
enum : unsigned long {
    WINDOWS_HANDLE_EOF = 38,
    WINDOWS_UNEXP_NET_ERR = 59,
    WINDOWS_NETNAME_DELETED = 64,
    WINDOWS_ALREADY_EXISTS = 183,
    WINDOWS_NO_DATA = 232,  // on a write: the other end has closed the pipe
    WINDOWS_VC_DISCONNECTED = 240,
    WINDOWS_OPERATION_ABORTED = 995,
    WINDOWS_CONNECTION_REFUSED = 1225,
    WINDOWS_CONNECTION_ABORTED = 1236,
    LARGEST_RESULT = 0xFFFF,
};

// On an open pipe: the end of the stream, or the redirector losing the
// server or its session under a pipe on another machine.
bool means_pipe_gone(unsigned long code)
{
    switch (code) {
    case WINDOWS_HANDLE_EOF:
    case WINDOWS_UNEXP_NET_ERR:
    case WINDOWS_NETNAME_DELETED:
    case WINDOWS_VC_DISCONNECTED:
    case WINDOWS_OPERATION_ABORTED:
    case WINDOWS_CONNECTION_ABORTED:
        return true;
    default:
        return false;
    }
}

}  // namespace

USHORT result_of_system_error(unsigned long code, system_call call)
{
    bool on_pipe = call == system_call::pipe_read || call == system_call::pipe_write;
    if (on_pipe && means_pipe_gone(code))
        return ERROR_BROKEN_PIPE;
    if (call == system_call::pipe_write && code == WINDOWS_NO_DATA)
        return ERROR_BROKEN_PIPE;
    // A pipe on a Samba server whose host has every instance in use: smbd's
    // connect to the host is refused, and the open reports that refusal.
    if (call == system_call::open && code == WINDOWS_CONNECTION_REFUSED)
        return ERROR_PIPE_BUSY;
    if (code == WINDOWS_ALREADY_EXISTS)
        return ERROR_FILE_EXISTS;
    if (code > LARGEST_RESULT)
        return ERROR_GEN_FAILURE;
    return static_cast<USHORT>(code);
}
