// Text in UTF-16LE, as SMB and NTLM carry names, from and to the UTF-8 the
// rest of the layer uses.
#pragma once

#include <string>
#include <string_view>

#include "wire_bytes.h"

namespace smb {

// Bytes of `text` that are not UTF-8 become U+FFFD.
bytes utf16_of(std::string_view text);
// The same, each character in upper case (as NTLM hashes a user's name).
bytes utf16_upper_of(std::string_view text);
// A name from the server, for a notice or a default; unpaired surrogates
// and an odd last byte become U+FFFD.
std::string utf8_of(byte_view utf16);

}  // namespace smb
