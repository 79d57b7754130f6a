// NTLMv2: the user's key, the responses to a server's challenge, the
// session key, the message integrity code, and NTLM's own signature (which
// SPNEGO's mechanism list MIC uses). No LM or NTLMv1 response exists here.
#pragma once

#include <array>
#include <cstdint>

#include "smb_crypto.h"
#include "wire_bytes.h"

namespace smb {

using challenge8 = std::array<std::uint8_t, 8>;

// NTOWFv2: from the password, the user's name in upper case and the
// domain, all UTF-16LE.
digest16 ntowf_v2(byte_view password, byte_view user_upper, byte_view domain);

// The client's part of the response ("temp"): version, time in 100 ns ticks
// since 1601, the client challenge and the target information to answer
// with.
bytes ntlm_v2_client_blob(std::uint64_t time, const challenge8& client_challenge, byte_view target_info);

struct ntlm_v2_responses {
    bytes nt_response;         // NTProofStr, then the blob
    bytes lm_response;         // LMv2: 16 bytes and the client challenge
    digest16 session_base_key;
};

ntlm_v2_responses ntlm_v2_respond(const digest16& response_key, const challenge8& server_challenge,
                                  const challenge8& client_challenge, byte_view client_blob);

// The server's target information as the response carries it: AV_FLAGS
// (added, or its value kept) with AV_FLAG_MIC set, then AV_END. `pairs`
// must be well formed (or empty).
bytes target_info_with_mic(byte_view pairs);

// Now, in ticks of 100 ns since 1601.
std::uint64_t ntlm_time_now();

// The keys of NTLM's signing and sealing, derived from the exported session
// key for one direction.
digest16 ntlm_signing_key(const digest16& exported_key, bool client_to_server);
digest16 ntlm_sealing_key(const digest16& exported_key, bool client_to_server);

// NTLM's 16-byte signature of `message` with extended session security:
// version 1, the HMAC's first 8 bytes (passed through the sealing RC4 when
// keys were exchanged), the sequence number.
std::array<std::uint8_t, 16> ntlm_signature(const digest16& signing_key, rc4_stream* sealing, std::uint32_t sequence,
                                            byte_view message);

}  // namespace smb
