// Opening a pipe by its parsed name. Each backend makes the object for its
// kind of pipe; the caller puts it in the handle table.
#pragma once

#include "handle_object.h"
#include "pipe_name.h"

// The state of a pipe handle: read/write, deny none, not inherited.
constexpr USHORT PIPE_STATE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE | OPEN_NO_INHERIT;

// Picks the backend by the server part.
USHORT open_pipe_object(const pipe_name& name, handle_object** object);

// A Unix-domain socket at $TMPDIR/CoreFxPipe_<name> (local_pipe.cpp).
USHORT open_local_pipe(std::string_view name, handle_object** object);

// A pipe on another machine, over SMB or SSH as the user's servers file
// says or the server answers (remote_transport.cpp).
USHORT open_remote_pipe(std::string_view server, std::string_view name, handle_object** object);

// The socket /tmp/CoreFxPipe_<name> on the server, over SSH (remote_pipe.cpp).
USHORT open_ssh_pipe(std::string_view server, std::string_view name, handle_object** object);
