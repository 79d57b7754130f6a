#include "pipe_backends.h"

USHORT open_pipe_object(const pipe_name& name, handle_object** object)
{
    if (is_local_server(name.server))
        return open_local_pipe(name.name, object);
    return open_remote_pipe(name.server, name.name, object);
}
