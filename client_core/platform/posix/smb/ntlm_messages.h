// NTLMSSP's three messages: the NEGOTIATE we send, the server's CHALLENGE
// with its list of attribute-value pairs, and the AUTHENTICATE we answer.
#pragma once

#include <array>
#include <cstdint>

#include "wire_bytes.h"

namespace smb {

// Negotiate flags.
inline constexpr std::uint32_t NTLM_UNICODE = 0x00000001;
inline constexpr std::uint32_t NTLM_REQUEST_TARGET = 0x00000004;
inline constexpr std::uint32_t NTLM_SIGN = 0x00000010;
inline constexpr std::uint32_t NTLM_SEAL = 0x00000020;
inline constexpr std::uint32_t NTLM_NTLM = 0x00000200;
inline constexpr std::uint32_t NTLM_ALWAYS_SIGN = 0x00008000;
inline constexpr std::uint32_t NTLM_EXTENDED_SESSION_SECURITY = 0x00080000;
inline constexpr std::uint32_t NTLM_TARGET_INFO = 0x00800000;
inline constexpr std::uint32_t NTLM_VERSION = 0x02000000;
inline constexpr std::uint32_t NTLM_128 = 0x20000000;
inline constexpr std::uint32_t NTLM_KEY_EXCHANGE = 0x40000000;
inline constexpr std::uint32_t NTLM_56 = 0x80000000;

// Attribute ids of the pairs in a challenge's target information.
inline constexpr std::uint16_t AV_END = 0;
inline constexpr std::uint16_t AV_NB_COMPUTER_NAME = 1;
inline constexpr std::uint16_t AV_NB_DOMAIN_NAME = 2;
inline constexpr std::uint16_t AV_FLAGS = 6;
inline constexpr std::uint16_t AV_TIMESTAMP = 7;
// In AV_FLAGS: the AUTHENTICATE message carries a MIC.
inline constexpr std::uint32_t AV_FLAG_MIC = 0x00000002;

// The MIC's place in an AUTHENTICATE message.
inline constexpr std::size_t MIC_OFFSET = 72;

bytes ntlm_negotiate_message(std::uint32_t flags);

struct ntlm_challenge {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 8> server_challenge{};
    byte_view target_info;  // the pairs, up to and with AV_END; inside the message
};

// False unless `message` is a CHALLENGE whose fields all lie inside it and
// whose target information is a well-formed list of pairs.
bool parse_ntlm_challenge(byte_view message, ntlm_challenge* challenge);

// A well-formed list: each pair inside it, AV_FLAGS of 4 bytes and
// AV_TIMESTAMP of 8, ended by AV_END of length 0.
bool av_pairs_well_formed(byte_view pairs);
// The value of the first pair with `id` in a well-formed list.
bool find_av_pair(byte_view pairs, std::uint16_t id, byte_view* value);

struct ntlm_authenticate {
    std::uint32_t flags = 0;
    byte_view lm_response;
    byte_view nt_response;
    byte_view domain;  // UTF-16LE, as are user and workstation
    byte_view user;
    byte_view workstation;
    byte_view encrypted_session_key;
};

// The message with a MIC of zeros at MIC_OFFSET.
bytes ntlm_authenticate_message(const ntlm_authenticate& fields);

}  // namespace smb
