// What both transfer directions share: their texts, and taking the file
// name out of a header frame.
#pragma once

#include "platform/os2_calls.h"

constexpr char CANCELLED_EXCESSIVE_ERRORS[] = "\r\n<< Cancelled due to excessive errors >>\r\n";
constexpr char HOST_CANCELLED[] = "\r\n<< HOST CANCELLED! >>\r\n";

// Copies the name in xfer_buffer (a good header's payload, up to its first
// zero byte) into name, which has room for capacity characters and a zero.
// A longer name is refused: CAN to the host, a message, and false. So is a
// name that reaches outside the folder the client runs in (stays_in_folder).
bool take_header_name(HFILE pipe, char* name, USHORT capacity);

// Whether a name from the host stays below the current folder: it does not
// start with a slash or backslash (the platform takes each backslash as a
// slash) and no component of it is "..". A DOS drive name such as
// D:\DATA\X.TXT is a relative path.
bool stays_in_folder(const char* name);
