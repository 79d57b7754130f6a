#include "ntlm_v2.h"

#include <chrono>
#include <cstring>

#include "ntlm_messages.h"

namespace smb {

namespace {

// Seconds from 1601 to 1970.
constexpr std::uint64_t EPOCH_DIFFERENCE = 11644473600ULL;

constexpr char CLIENT_SIGNING[] = "session key to client-to-server signing key magic constant";
constexpr char SERVER_SIGNING[] = "session key to server-to-client signing key magic constant";
constexpr char CLIENT_SEALING[] = "session key to client-to-server sealing key magic constant";
constexpr char SERVER_SEALING[] = "session key to server-to-client sealing key magic constant";

// A constant with its terminating NUL, which the key derivation includes.
byte_view with_nul(const char* text, std::size_t size)
{
    return {reinterpret_cast<const std::uint8_t*>(text), size};
}

}  // namespace

digest16 ntowf_v2(byte_view password, byte_view user_upper, byte_view domain)
{
    digest16 nt_hash = md4_of({password});
    return hmac_md5_of(nt_hash, {user_upper, domain});
}

bytes ntlm_v2_client_blob(std::uint64_t time, const challenge8& client_challenge, byte_view target_info)
{
    bytes blob;
    byte_writer out(blob);
    out.u8(1);  // response version
    out.u8(1);  // highest version understood
    out.zeros(6);
    out.u64(time);
    out.put(client_challenge);
    out.zeros(4);
    out.put(target_info);
    out.zeros(4);
    return blob;
}

ntlm_v2_responses ntlm_v2_respond(const digest16& response_key, const challenge8& server_challenge,
                                  const challenge8& client_challenge, byte_view client_blob)
{
    ntlm_v2_responses out;
    digest16 proof = hmac_md5_of(response_key, {server_challenge, client_blob});
    out.nt_response.assign(proof.begin(), proof.end());
    out.nt_response.insert(out.nt_response.end(), client_blob.begin(), client_blob.end());
    digest16 lm = hmac_md5_of(response_key, {server_challenge, client_challenge});
    out.lm_response.assign(lm.begin(), lm.end());
    out.lm_response.insert(out.lm_response.end(), client_challenge.begin(), client_challenge.end());
    out.session_base_key = hmac_md5_of(response_key, {proof});
    return out;
}

bytes target_info_with_mic(byte_view pairs)
{
    bytes out;
    byte_writer writer(out);
    bool flagged = false;
    byte_reader in(pairs);
    while (!pairs.empty()) {
        std::uint16_t id = in.u16();
        std::uint16_t length = in.u16();
        byte_view value = in.take(length);
        if (!in.ok() || id == AV_END)
            break;
        writer.u16(id);
        writer.u16(length);
        if (id == AV_FLAGS && !flagged) {
            writer.u32(load_u32(value.data()) | AV_FLAG_MIC);
            flagged = true;
        } else {
            writer.put(value);
        }
    }
    if (!flagged) {
        writer.u16(AV_FLAGS);
        writer.u16(4);
        writer.u32(AV_FLAG_MIC);
    }
    writer.u16(AV_END);
    writer.u16(0);
    return out;
}

std::uint64_t ntlm_time_now()
{
    auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100;
    return static_cast<std::uint64_t>(ticks) + EPOCH_DIFFERENCE * 10000000ULL;
}

digest16 ntlm_signing_key(const digest16& exported_key, bool client_to_server)
{
    return client_to_server ? md5_of({exported_key, with_nul(CLIENT_SIGNING, sizeof CLIENT_SIGNING)})
                            : md5_of({exported_key, with_nul(SERVER_SIGNING, sizeof SERVER_SIGNING)});
}

digest16 ntlm_sealing_key(const digest16& exported_key, bool client_to_server)
{
    return client_to_server ? md5_of({exported_key, with_nul(CLIENT_SEALING, sizeof CLIENT_SEALING)})
                            : md5_of({exported_key, with_nul(SERVER_SEALING, sizeof SERVER_SEALING)});
}

std::array<std::uint8_t, 16> ntlm_signature(const digest16& signing_key, rc4_stream* sealing, std::uint32_t sequence,
                                            byte_view message)
{
    std::uint8_t number[4];
    store_u32(number, sequence);
    digest16 mac = hmac_md5_of(signing_key, {number, message});
    std::array<std::uint8_t, 16> signature{};
    store_u32(signature.data(), 1);
    std::memcpy(signature.data() + 4, mac.data(), 8);
    if (sealing != nullptr)
        sealing->crypt(signature.data() + 4, 8);
    store_u32(signature.data() + 12, sequence);
    return signature;
}

}  // namespace smb
