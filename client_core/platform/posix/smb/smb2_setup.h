// The messages that set a connection up: NEGOTIATE, SESSION_SETUP and
// TREE_CONNECT. Each request is written as the body that follows the
// header in the same buffer (offsets in SMB2 count from the header's
// start); each response is parsed from the whole message, header included.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "wire_bytes.h"

namespace smb {

// Security mode bits (NEGOTIATE's are 16 bits, SESSION_SETUP's 8).
inline constexpr std::uint16_t SIGNING_ENABLED = 0x0001;
inline constexpr std::uint16_t SIGNING_REQUIRED = 0x0002;

// Capabilities.
inline constexpr std::uint32_t CAP_LARGE_MTU = 0x00000004;
inline constexpr std::uint32_t CAP_ENCRYPTION = 0x00000040;

// 3.1.1's pre-authentication hash and ciphers.
inline constexpr std::uint16_t HASH_SHA512 = 0x0001;
inline constexpr std::uint16_t CIPHER_AES128_CCM = 0x0001;
inline constexpr std::uint16_t CIPHER_AES128_GCM = 0x0002;

struct negotiate_request {
    std::uint16_t security_mode = 0;
    std::uint32_t capabilities = 0;
    std::array<std::uint8_t, 16> client_guid{};
    std::span<const std::uint16_t> dialects;
    // With 3.1.1 among the dialects: the pre-authentication salt and the
    // ciphers offered, in order of preference.
    std::array<std::uint8_t, 32> salt{};
    std::span<const std::uint16_t> ciphers;
};

struct negotiate_response {
    std::uint16_t security_mode = 0;
    std::uint16_t dialect = 0;
    std::array<std::uint8_t, 16> server_guid{};
    std::uint32_t capabilities = 0;
    std::uint32_t max_transact = 0;
    std::uint32_t max_read = 0;
    std::uint32_t max_write = 0;
    byte_view security_buffer;
    // 3.1.1: the hash and the cipher the server chose (0 for none).
    std::uint16_t preauth_hash = 0;
    std::uint16_t cipher = 0;
};

void write_negotiate(byte_writer& out, const negotiate_request& request);
// False when the message is malformed; for 3.1.1 also when its contexts do
// not name exactly one hash, or name more than one cipher.
bool parse_negotiate(byte_view message, negotiate_response* response);

// Session flags.
inline constexpr std::uint16_t SESSION_IS_GUEST = 0x0001;
inline constexpr std::uint16_t SESSION_IS_NULL = 0x0002;
inline constexpr std::uint16_t SESSION_ENCRYPT_DATA = 0x0004;

void write_session_setup(byte_writer& out, std::uint8_t security_mode, byte_view token);

struct session_setup_response {
    std::uint16_t session_flags = 0;
    byte_view token;
};
bool parse_session_setup(byte_view message, session_setup_response* response);

// `path` is \\SERVER\IPC$ in UTF-16LE.
void write_tree_connect(byte_writer& out, byte_view path);

inline constexpr std::uint8_t SHARE_TYPE_PIPE = 0x02;
inline constexpr std::uint32_t SHARE_ENCRYPT_DATA = 0x00008000;

struct tree_connect_response {
    std::uint8_t share_type = 0;
    std::uint32_t share_flags = 0;
    std::uint32_t capabilities = 0;
};
bool parse_tree_connect(byte_view message, tree_connect_response* response);

}  // namespace smb
