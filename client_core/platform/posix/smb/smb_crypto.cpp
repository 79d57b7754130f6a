#include "smb_crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include "nettle_loader.h"

namespace smb {

digest16 md4_of(parts input)
{
    md4_ctx state;
    nettle.md4_init(&state);
    for (byte_view part : input)
        nettle.md4_update(&state, part.size(), part.data());
    digest16 out;
    nettle.md4_digest(&state, out.size(), out.data());
    return out;
}

digest16 md5_of(parts input)
{
    md5_ctx state;
    nettle.md5_init(&state);
    for (byte_view part : input)
        nettle.md5_update(&state, part.size(), part.data());
    digest16 out;
    nettle.md5_digest(&state, out.size(), out.data());
    return out;
}

digest16 hmac_md5_of(byte_view key, parts input)
{
    hmac_md5_ctx state;
    nettle.hmac_md5_set_key(&state, key.size(), key.data());
    for (byte_view part : input)
        nettle.hmac_md5_update(&state, part.size(), part.data());
    digest16 out;
    nettle.hmac_md5_digest(&state, out.size(), out.data());
    return out;
}

digest32 hmac_sha256_of(byte_view key, parts input)
{
    hmac_sha256_ctx state;
    nettle.hmac_sha256_set_key(&state, key.size(), key.data());
    for (byte_view part : input)
        nettle.hmac_sha256_update(&state, part.size(), part.data());
    digest32 out;
    nettle.hmac_sha256_digest(&state, out.size(), out.data());
    return out;
}

digest64 sha512_of(parts input)
{
    sha512_ctx state;
    nettle.sha512_init(&state);
    for (byte_view part : input)
        nettle.sha512_update(&state, part.size(), part.data());
    digest64 out;
    nettle.sha512_digest(&state, out.size(), out.data());
    return out;
}

digest16 cmac_aes128_of(byte_view key, parts input)
{
    cmac_aes128_ctx state;
    nettle.cmac_aes128_set_key(&state, key.data());
    for (byte_view part : input)
        nettle.cmac_aes128_update(&state, part.size(), part.data());
    digest16 out;
    nettle.cmac_aes128_digest(&state, out.size(), out.data());
    return out;
}

rc4_stream::rc4_stream(byte_view key)
{
    nettle.arcfour_set_key(&state_, key.size(), key.data());
}

void rc4_stream::crypt(std::uint8_t* bytes, std::size_t count)
{
    nettle.arcfour_crypt(&state_, count, bytes, bytes);
}

void aead_encrypt(aead mode, byte_view key, byte_view nonce, byte_view associated, std::uint8_t* text,
                  std::size_t length, std::uint8_t* tag, std::size_t tag_size)
{
    if (mode == aead::gcm) {
        gcm_aes128_ctx state;
        nettle.gcm_aes128_set_key(&state, key.data());
        nettle.gcm_aes128_set_iv(&state, nonce.size(), nonce.data());
        nettle.gcm_aes128_update(&state, associated.size(), associated.data());
        nettle.gcm_aes128_encrypt(&state, length, text, text);
        nettle.gcm_aes128_digest(&state, tag_size, tag);
        return;
    }
    // nettle's CCM puts the tag after the cipher text.
    ccm_aes128_ctx state;
    nettle.ccm_aes128_set_key(&state, key.data());
    std::vector<std::uint8_t> sealed(length + tag_size);
    nettle.ccm_aes128_encrypt_message(&state, nonce.size(), nonce.data(), associated.size(), associated.data(),
                                      tag_size, sealed.size(), sealed.data(), text);
    std::copy_n(sealed.data(), length, text);
    std::copy_n(sealed.data() + length, tag_size, tag);
}

bool aead_decrypt(aead mode, byte_view key, byte_view nonce, byte_view associated, std::uint8_t* text,
                  std::size_t length, const std::uint8_t* tag, std::size_t tag_size)
{
    if (mode == aead::gcm) {
        gcm_aes128_ctx state;
        nettle.gcm_aes128_set_key(&state, key.data());
        nettle.gcm_aes128_set_iv(&state, nonce.size(), nonce.data());
        nettle.gcm_aes128_update(&state, associated.size(), associated.data());
        nettle.gcm_aes128_decrypt(&state, length, text, text);
        std::uint8_t computed[16];
        nettle.gcm_aes128_digest(&state, tag_size, computed);
        return nettle.memeql_sec(computed, tag, tag_size) != 0;
    }
    ccm_aes128_ctx state;
    nettle.ccm_aes128_set_key(&state, key.data());
    std::vector<std::uint8_t> sealed(length + tag_size);
    std::copy_n(text, length, sealed.data());  // text may be null when length is 0
    std::copy_n(tag, tag_size, sealed.data() + length);
    return nettle.ccm_aes128_decrypt_message(&state, nonce.size(), nonce.data(), associated.size(), associated.data(),
                                             tag_size, length, text, sealed.data()) != 0;
}

bool same_secret(byte_view a, byte_view b)
{
    return a.size() == b.size() && nettle.memeql_sec(a.data(), b.data(), a.size()) != 0;
}

bool fill_random(std::uint8_t* out, std::size_t count)
{
    while (count > 0) {
        ssize_t got = ::getrandom(out, count, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace smb
