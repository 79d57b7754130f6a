// The 64-byte header in front of every SMB2 message, and the numbers it
// carries.
#pragma once

#include <array>
#include <cstdint>

#include "wire_bytes.h"

namespace smb {

inline constexpr std::size_t HEADER_SIZE = 64;
inline constexpr std::size_t SIGNATURE_OFFSET = 48;
inline constexpr std::size_t SIGNATURE_SIZE = 16;

enum command : std::uint16_t {
    NEGOTIATE = 0x0000,
    SESSION_SETUP = 0x0001,
    LOGOFF = 0x0002,
    TREE_CONNECT = 0x0003,
    CREATE = 0x0005,
    CLOSE = 0x0006,
    READ = 0x0008,
    WRITE = 0x0009,
};

// Header flags.
inline constexpr std::uint32_t FLAG_RESPONSE = 0x00000001;
inline constexpr std::uint32_t FLAG_ASYNC = 0x00000002;
inline constexpr std::uint32_t FLAG_RELATED = 0x00000004;
inline constexpr std::uint32_t FLAG_SIGNED = 0x00000008;

// The message id of a notice the server sends on its own (an oplock break).
inline constexpr std::uint64_t UNSOLICITED_MESSAGE_ID = 0xFFFFFFFFFFFFFFFF;

// Dialects.
inline constexpr std::uint16_t DIALECT_202 = 0x0202;
inline constexpr std::uint16_t DIALECT_210 = 0x0210;
inline constexpr std::uint16_t DIALECT_300 = 0x0300;
inline constexpr std::uint16_t DIALECT_302 = 0x0302;
inline constexpr std::uint16_t DIALECT_311 = 0x0311;

inline bool is_smb3(std::uint16_t dialect)
{
    return dialect >= DIALECT_300;
}

struct header {
    std::uint16_t credit_charge = 0;
    std::uint32_t status = 0;  // in a request: the channel sequence, 0
    std::uint16_t command = 0;
    std::uint16_t credits = 0;  // asked for in a request, granted in a response
    std::uint32_t flags = 0;
    std::uint32_t next_command = 0;
    std::uint64_t message_id = 0;
    std::uint64_t async_id = 0;  // with FLAG_ASYNC
    std::uint32_t tree_id = 0;   // without it
    std::uint64_t session_id = 0;
    std::array<std::uint8_t, SIGNATURE_SIZE> signature{};
};

void write_header(byte_writer& out, const header& fields);

// The header at the start of `message`: false when the message is shorter,
// or its protocol id or structure size is not that of an SMB2 header.
bool read_header(byte_view message, header* fields);

}  // namespace smb
