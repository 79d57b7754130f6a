// What smbd writes to a host's socket when it hands a pipe over, built by
// hand from Samba's description for the tests, and the reply a host owes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host_test {

inline std::string le32(uint32_t value)
{
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes += char(value >> shift & 0xff);
    return bytes;
}

inline std::string le16(uint16_t value) { return std::string{char(value & 0xff), char(value >> 8)}; }

inline std::string be32(uint32_t value)
{
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes += char(value >> shift & 0xff);
    return bytes;
}

// An NDR conformant varying string with its terminating zero, aligned to 4.
inline std::string ndr_string(const std::string& text)
{
    uint32_t count = static_cast<uint32_t>(text.size() + 1);
    std::string bytes = le32(count) + le32(0) + le32(count) + text + '\0';
    bytes.resize((bytes.size() + 3) / 4 * 4, '\0');
    return bytes;
}

// The body of a request as smbd writes it: the leading fields that every
// level shares, the four strings they point to, and `session` bytes standing
// for the user's token.
inline std::string request_body(uint32_t level, uint32_t discriminant, size_t session = 600, const std::string& magic = "NPAM")
{
    std::string body = magic + le32(level) + le32(discriminant);
    body += std::string("\x01\0\0\0", 4);            // transport: named pipe, then alignment
    body += le32(0x20000) + le32(0x20004);             // client name and address
    body += le16(48680) + std::string(2, '\0');        // client port
    body += le32(0x20008) + le32(0x2000c);             // server name and address
    body += le16(445) + std::string(2, '\0');          // server port
    body += le32(0x20010);                             // session info
    body += ndr_string("client") + ndr_string("127.0.0.1") + ndr_string("TESTSRV") + ndr_string("127.0.0.1");
    body += std::string(session, '\x5a');
    return body;
}

inline std::string with_length(const std::string& body) { return be32(static_cast<uint32_t>(body.size())) + body; }

// The reply a host owes a request of `level`, written out from Samba's
// description of it.
inline std::string expected_reply(uint32_t level)
{
    return std::string("\0\0\0\x20NPAM", 8) + le32(level) + le32(level) +
           std::string("\x01\x00\xff\x00", 4) +               // byte mode, device state 0x00ff
           std::string(4, '\0') +                              // padding
           std::string("\x00\x10\0\0\0\0\0\0", 8) +            // allocation size 4096
           std::string(4, '\0');                               // status 0
}

}  // namespace host_test
