// What both transfer directions share: their texts, and taking the file
// name out of a header frame.
#pragma once

#include "platform/os2_calls.h"

constexpr char CANCELLED_EXCESSIVE_ERRORS[] = "\r\n<< Cancelled due to excessive errors >>\r\n";
constexpr char HOST_CANCELLED[] = "\r\n<< HOST CANCELLED! >>\r\n";

// Copies the name in xfer_buffer (a good header's payload, up to its first
// zero byte) into name, which has room for capacity characters and a zero.
// A longer name is refused: CAN to the host, a message, and false. So is a
// name that reaches outside the folder the client runs in (name_allowed).
bool take_header_name(HFILE pipe, char* name, USHORT capacity);

// Whether a file name from the host may be used: it passes stays_in_folder,
// and the platform layer, resolving it as it opens files, finds that it
// stays in the folder (name_stays_in_folder: no symbolic link out, nor on
// Windows a drive, a stream or a device). Otherwise CAN to the host, the
// refusal on the console, and false.
bool name_allowed(HFILE pipe, const char* name);

// Whether a name from the host stays below the current folder by its text:
// it does not start with a slash or backslash (the platform takes each
// backslash as a slash), no component of it is "..", and it holds no
// control character (below 0x20, or 0x7F), which would be written to the
// terminal of whoever lists the folder. A DOS drive name such as
// D:\DATA\X.TXT is a relative path here; Windows refuses it in its layer.
bool stays_in_folder(const char* name);
