// Setting up a pipe on a server, one request at a time over a connected
// socket: NEGOTIATE, SESSION_SETUP with NTLMv2 in SPNEGO, TREE_CONNECT to
// IPC$, CREATE of the pipe. Each step gives a result of the platform calls
// and, where the user should know why, a notice.
#pragma once

#include <cstdint>
#include <string>

#include "ntlm_login.h"
#include "platform/os2_calls.h"
#include "smb2_file.h"
#include "smb_connection.h"
#include "smb_socket.h"

namespace smb {

// A connection being set up, or set up.
struct link {
    int fd = -1;
    frame_reader reader;
    connection state;
    std::uint32_t read_size = 0;   // the largest read and write asked for
    std::uint32_t write_size = 0;
};

struct step_result {
    USHORT result = NO_ERROR;
    std::string notice;  // empty: nothing to tell
};

// `server` as the user named it, for notices and the share's path.
step_result negotiate(link& with, const std::string& server);
// A refused login is 5; its notice names the user.
step_result log_in(link& with, const std::string& server, const ntlm_identity& identity);
step_result connect_ipc(link& with, const std::string& server);
// `name` is the pipe's name after PIPE\.
step_result create_pipe(link& with, const std::string& name, file_id* id);

}  // namespace smb
