// What the tests of our SMB client set up around the private smbd: the
// client's servers file naming the server, its port and the test user, and
// a credentials file with the user's password.
#pragma once

#include <string>

#include "smb_server.h"

namespace smb_tests {

// \\127.0.0.1\PIPE\<name>.
std::string smb_pipe_argument(const smb_server& server, const std::string& name);

struct client_setup {
    std::string words;  // more words for the server's line ("domain=X")
    bool credentials = true;      // name a credentials file
    std::string password;         // in it; empty: the server's own
    int port = 0;                 // 0: the server's
};

// Writes <config_home>/tarvik/servers (and cred, mode 0600) for `server`.
void write_client_setup(const std::string& config_home, const smb_server& server, const client_setup& setup = {});

}  // namespace smb_tests
