// The primitives NTLM and SMB2/3 need, over nettle (nettle_loader.h, which
// must have been loaded). Inputs given as several parts are taken as their
// concatenation.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include <nettle/arcfour.h>

#include "wire_bytes.h"

namespace smb {

using digest16 = std::array<std::uint8_t, 16>;
using digest32 = std::array<std::uint8_t, 32>;
using digest64 = std::array<std::uint8_t, 64>;
using parts = std::initializer_list<byte_view>;

digest16 md4_of(parts input);
digest16 md5_of(parts input);
digest16 hmac_md5_of(byte_view key, parts input);
digest32 hmac_sha256_of(byte_view key, parts input);
digest64 sha512_of(parts input);
// AES-128-CMAC; `key` is 16 bytes.
digest16 cmac_aes128_of(byte_view key, parts input);

// RC4, whose state runs on from one call to the next.
class rc4_stream {
public:
    explicit rc4_stream(byte_view key);
    void crypt(std::uint8_t* bytes, std::size_t count);

private:
    arcfour_ctx state_;
};

// AES-128 in CCM or GCM, with a tag of 16 bytes as SMB uses them (or
// fewer). Encryption turns `text` into its cipher text in place and gives
// the tag; decryption turns it back and is false (the text then unusable)
// when the tag does not match.
enum class aead { ccm, gcm };
void aead_encrypt(aead mode, byte_view key, byte_view nonce, byte_view associated, std::uint8_t* text,
                  std::size_t length, std::uint8_t* tag, std::size_t tag_size = 16);
bool aead_decrypt(aead mode, byte_view key, byte_view nonce, byte_view associated, std::uint8_t* text,
                  std::size_t length, const std::uint8_t* tag, std::size_t tag_size = 16);

// Comparison of secrets in a time that does not depend on where they differ.
bool same_secret(byte_view a, byte_view b);

// Bytes from the system's random source; false when it gives none.
bool fill_random(std::uint8_t* out, std::size_t count);

}  // namespace smb
