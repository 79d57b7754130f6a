#include "smb_keys.h"

#include <algorithm>

#include "smb2_header.h"

namespace smb {

namespace {

// Labels and contexts, each with its NUL.
template <std::size_t size>
byte_view constant(const char (&text)[size])
{
    return {reinterpret_cast<const std::uint8_t*>(text), size};
}

}  // namespace

void kdf_counter_sha256(byte_view key, byte_view fixed_input, std::span<std::uint8_t> out)
{
    std::uint32_t counter = 1;
    for (std::size_t done = 0; done < out.size(); ++counter) {
        std::uint8_t number[4];
        store_be32(number, counter);
        digest32 block = hmac_sha256_of(key, {number, fixed_input});
        std::size_t take = std::min(block.size(), out.size() - done);
        std::copy_n(block.begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
        done += take;
    }
}

digest16 smb3_derive(byte_view key, byte_view label, byte_view context)
{
    bytes fixed(label.begin(), label.end());
    fixed.push_back(0);
    fixed.insert(fixed.end(), context.begin(), context.end());
    std::uint8_t length[4];
    store_be32(length, 128);
    fixed.insert(fixed.end(), length, length + 4);
    digest16 out;
    kdf_counter_sha256(key, fixed, out);
    return out;
}

session_keys derive_session_keys(std::uint16_t dialect, const digest16& session_key, const digest64& preauth_hash)
{
    session_keys keys;
    if (!is_smb3(dialect)) {
        keys.signing = session_key;
        return keys;
    }
    if (dialect == DIALECT_311) {
        keys.signing = smb3_derive(session_key, constant("SMBSigningKey"), preauth_hash);
        keys.encryption = smb3_derive(session_key, constant("SMBC2SCipherKey"), preauth_hash);
        keys.decryption = smb3_derive(session_key, constant("SMBS2CCipherKey"), preauth_hash);
    } else {
        keys.signing = smb3_derive(session_key, constant("SMB2AESCMAC"), constant("SmbSign"));
        keys.encryption = smb3_derive(session_key, constant("SMB2AESCCM"), constant("ServerIn "));
        keys.decryption = smb3_derive(session_key, constant("SMB2AESCCM"), constant("ServerOut"));
    }
    return keys;
}

digest16 message_signature(std::uint16_t dialect, const digest16& signing_key, byte_view message)
{
    static constexpr std::uint8_t ZEROS[SIGNATURE_SIZE] = {};
    byte_view before = message.first(SIGNATURE_OFFSET);
    byte_view after = message.subspan(SIGNATURE_OFFSET + SIGNATURE_SIZE);
    if (is_smb3(dialect))
        return cmac_aes128_of(signing_key, {before, ZEROS, after});
    digest32 mac = hmac_sha256_of(signing_key, {before, ZEROS, after});
    digest16 out;
    std::copy_n(mac.begin(), out.size(), out.begin());
    return out;
}

void sign_message(std::uint16_t dialect, const digest16& signing_key, std::span<std::uint8_t> message)
{
    store_u32(message.data() + 16, load_u32(message.data() + 16) | FLAG_SIGNED);
    digest16 signature = message_signature(dialect, signing_key, message);
    std::copy(signature.begin(), signature.end(), message.begin() + SIGNATURE_OFFSET);
}

bool signature_valid(std::uint16_t dialect, const digest16& signing_key, byte_view message)
{
    if (message.size() < HEADER_SIZE)
        return false;
    digest16 expected = message_signature(dialect, signing_key, message);
    return same_secret(expected, message.subspan(SIGNATURE_OFFSET, SIGNATURE_SIZE));
}

}  // namespace smb
