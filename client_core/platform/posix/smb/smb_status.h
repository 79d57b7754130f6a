// The NT statuses an SMB client of a pipe meets, and what each means for the
// platform calls.
#pragma once

#include <cstdint>
#include <string>

#include "platform/os2_calls.h"

namespace smb {

enum status : std::uint32_t {
    STATUS_SUCCESS = 0x00000000,
    STATUS_PENDING = 0x00000103,
    STATUS_BUFFER_OVERFLOW = 0x80000005,
    STATUS_INVALID_PARAMETER = 0xC000000D,
    STATUS_END_OF_FILE = 0xC0000011,
    STATUS_MORE_PROCESSING_REQUIRED = 0xC0000016,
    STATUS_ACCESS_DENIED = 0xC0000022,
    STATUS_OBJECT_NAME_INVALID = 0xC0000033,
    STATUS_OBJECT_NAME_NOT_FOUND = 0xC0000034,
    STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A,
    STATUS_NO_SUCH_USER = 0xC0000064,
    STATUS_WRONG_PASSWORD = 0xC000006A,
    STATUS_LOGON_FAILURE = 0xC000006D,
    STATUS_ACCOUNT_RESTRICTION = 0xC000006E,
    STATUS_INVALID_LOGON_HOURS = 0xC000006F,
    STATUS_INVALID_WORKSTATION = 0xC0000070,
    STATUS_PASSWORD_EXPIRED = 0xC0000071,
    STATUS_ACCOUNT_DISABLED = 0xC0000072,
    STATUS_INSTANCE_NOT_AVAILABLE = 0xC00000AB,
    STATUS_PIPE_NOT_AVAILABLE = 0xC00000AC,
    STATUS_PIPE_BUSY = 0xC00000AE,
    STATUS_PIPE_DISCONNECTED = 0xC00000B0,
    STATUS_PIPE_CLOSING = 0xC00000B1,
    STATUS_BAD_NETWORK_PATH = 0xC00000BE,
    STATUS_NETWORK_NAME_DELETED = 0xC00000C9,
    STATUS_NETWORK_ACCESS_DENIED = 0xC00000CA,
    STATUS_BAD_NETWORK_NAME = 0xC00000CC,
    STATUS_FILE_CLOSED = 0xC0000128,
    STATUS_PIPE_BROKEN = 0xC000014B,
    STATUS_CONNECTION_DISCONNECTED = 0xC000020C,
    STATUS_CONNECTION_RESET = 0xC000020D,
    STATUS_USER_SESSION_DELETED = 0xC0000203,
    STATUS_PASSWORD_MUST_CHANGE = 0xC0000224,
    STATUS_ACCOUNT_LOCKED_OUT = 0xC0000234,
    STATUS_CONNECTION_REFUSED = 0xC0000236,
    STATUS_NETWORK_SESSION_EXPIRED = 0xC000035C,
};

// A refused login (SESSION_SETUP) or share (TREE_CONNECT): 5 for what the
// account may not do, 2 for a share that is not there; 0 when the status
// is none of those (the open then fails as a protocol failure).
USHORT result_of_login_status(std::uint32_t status);

// A failed CREATE of the pipe: 2 no such pipe, 231 every instance busy (or,
// behind Samba, the host refusing the hand-over or dropping it), 5 access
// denied.
// Other failures read as 2: nothing by that name can be opened.
USHORT result_of_create_status(std::uint32_t status);

// For a notice: the status's name ("STATUS_LOGON_FAILURE"), or its number
// in hex.
std::string status_text(std::uint32_t status);

}  // namespace smb
