#include "pipe_backends.h"

// Remote pipes are not reachable yet: the network path is not found.
USHORT open_remote_pipe(std::string_view, std::string_view, handle_object**)
{
    return ERROR_BAD_NETPATH;
}
