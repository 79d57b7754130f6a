#include "smb_crypto.h"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <vector>

#include "nettle_loader.h"

namespace smb {

namespace {

// A nettle hash or MAC of the parts: its state is given its start (init,
// or the key), fed every part, and asked for the digest.
template <std::size_t SIZE, typename State, typename Start>
std::array<std::uint8_t, SIZE> digest_of(Start start, void (*update)(State*, std::size_t, const std::uint8_t*),
                                         void (*digest)(State*, std::size_t, std::uint8_t*), parts input)
{
    State state;
    start(&state);
    for (byte_view part : input)
        update(&state, part.size(), part.data());
    std::array<std::uint8_t, SIZE> out;
    digest(&state, out.size(), out.data());
    return out;
}

// GCM's state with the key, the nonce and the associated data taken.
void start_gcm(gcm_aes128_ctx* state, byte_view key, byte_view nonce, byte_view associated)
{
    nettle.gcm_aes128_set_key(state, key.data());
    nettle.gcm_aes128_set_iv(state, nonce.size(), nonce.data());
    nettle.gcm_aes128_update(state, associated.size(), associated.data());
}

}  // namespace

digest16 md4_of(parts input)
{
    return digest_of<16>(nettle.md4_init, nettle.md4_update, nettle.md4_digest, input);
}

digest16 md5_of(parts input)
{
    return digest_of<16>(nettle.md5_init, nettle.md5_update, nettle.md5_digest, input);
}

digest16 hmac_md5_of(byte_view key, parts input)
{
    auto start = [key](hmac_md5_ctx* state) { nettle.hmac_md5_set_key(state, key.size(), key.data()); };
    return digest_of<16>(start, nettle.hmac_md5_update, nettle.hmac_md5_digest, input);
}

digest32 hmac_sha256_of(byte_view key, parts input)
{
    auto start = [key](hmac_sha256_ctx* state) { nettle.hmac_sha256_set_key(state, key.size(), key.data()); };
    return digest_of<32>(start, nettle.hmac_sha256_update, nettle.hmac_sha256_digest, input);
}

digest64 sha512_of(parts input)
{
    return digest_of<64>(nettle.sha512_init, nettle.sha512_update, nettle.sha512_digest, input);
}

digest16 cmac_aes128_of(byte_view key, parts input)
{
    auto start = [key](cmac_aes128_ctx* state) { nettle.cmac_aes128_set_key(state, key.data()); };
    return digest_of<16>(start, nettle.cmac_aes128_update, nettle.cmac_aes128_digest, input);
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
        start_gcm(&state, key, nonce, associated);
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
        start_gcm(&state, key, nonce, associated);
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
