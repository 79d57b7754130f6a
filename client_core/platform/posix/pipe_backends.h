// The kinds of pipe over POSIX. open_pipe_object (backend.h) picks one by
// the server part and makes its object.
#pragma once

#include "backend.h"

// A Unix-domain socket at $TMPDIR/CoreFxPipe_<name> (local_pipe.cpp).
USHORT open_local_pipe(std::string_view name, handle_object** object);

// A pipe on another machine, over SMB or SSH as the user's servers file
// says or the server answers (remote_transport.cpp).
USHORT open_remote_pipe(std::string_view server, std::string_view name, handle_object** object);

// The socket /tmp/CoreFxPipe_<name> on the server, over SSH (remote_pipe.cpp).
USHORT open_ssh_pipe(std::string_view server, std::string_view name, handle_object** object);
