// Opening a pipe on an SMB server (smb_pipe.cpp).
#pragma once

#include <string>
#include <string_view>

#include "handle_object.h"
#include "servers_file.h"

// `choice` says the port and who logs in; `connected_fd`, when not -1, is a
// TCP connection to the server's SMB port made already (by the probe that
// chose SMB), which is used and closed. The results are those of DosOpen:
// 53 and a notice when the server cannot be reached or speaks no usable
// SMB, 5 when the login or the share is refused, 2 no such pipe, 231 every
// instance busy.
USHORT open_smb_pipe(const std::string& server, std::string_view name, const server_choice& choice, int connected_fd,
                     handle_object** object);
