// A session's keys and the signatures made with them: HMAC-SHA256 with the
// session key for 2.x; AES-CMAC with keys derived by SP800-108 (counter
// mode, HMAC-SHA256) for 3.x, from the pre-authentication hash for 3.1.1.
#pragma once

#include <cstdint>

#include "smb_crypto.h"
#include "wire_bytes.h"

namespace smb {

// SP800-108's key derivation in counter mode with HMAC-SHA256 and a 32-bit
// counter before the fixed input; `out.size()` bytes of key.
void kdf_counter_sha256(byte_view key, byte_view fixed_input, std::span<std::uint8_t> out);

// SMB 3's form of it: 128 bits from label, a zero byte, context and L.
// Label and context are passed with their terminating NUL.
digest16 smb3_derive(byte_view key, byte_view label, byte_view context);

struct session_keys {
    digest16 signing{};
    digest16 encryption{};  // client to server
    digest16 decryption{};  // server to client
};

// `preauth_hash` is used by 3.1.1 only.
session_keys derive_session_keys(std::uint16_t dialect, const digest16& session_key, const digest64& preauth_hash);

// The signature of `message` (a whole SMB2 message, its own signature
// field taken as zeros).
digest16 message_signature(std::uint16_t dialect, const digest16& signing_key, byte_view message);

// Sets the signed flag and the signature of `message`.
void sign_message(std::uint16_t dialect, const digest16& signing_key, std::span<std::uint8_t> message);

// Whether the signature `message` carries is the right one.
bool signature_valid(std::uint16_t dialect, const digest16& signing_key, byte_view message);

}  // namespace smb
