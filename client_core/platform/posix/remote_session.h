// The SSH side of a remote pipe: connecting to the server as the user's
// ssh configuration describes it, checking its host key, logging in.
#pragma once

#include <libssh/libssh.h>

#include <string>
#include <string_view>

#include "platform/os2_calls.h"

// Whether `server` may name a host: letters, digits, '.' and '-', starting
// with a letter or digit. Anything else (an option, a command,
// user@host) is never handed to ssh.
bool is_plausible_host_name(std::string_view server);

// A connected, logged-in session in blocking mode, or the result of
// DosOpen: 53 when the server cannot be reached (or libssh cannot be
// loaded), 5 when its host key is not accepted or the login is refused.
// What went wrong is told on the terminal.
USHORT open_ssh_session(const std::string& server, ssh_session* session);

// Ends and frees a session.
void close_ssh_session(ssh_session session);
