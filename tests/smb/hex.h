// Bytes written as hex in the tests, as the published vectors give them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/posix/smb/wire_bytes.h"

namespace smb_tests {

// Blanks between the digits are passed over.
inline smb::bytes from_hex(std::string_view text)
{
    smb::bytes out;
    int high = -1;
    for (char c : text) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0)
            continue;
        if (high < 0) {
            high = digit;
        } else {
            out.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    return out;
}

inline std::string hex_of(smb::byte_view bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}

}  // namespace smb_tests
