#include "ntlm_login.h"

#include <algorithm>

#include "ntlm_messages.h"
#include "spnego.h"
#include "utf16_text.h"

namespace smb {

namespace {

constexpr std::uint32_t CLIENT_FLAGS = NTLM_UNICODE | NTLM_REQUEST_TARGET | NTLM_SIGN | NTLM_SEAL | NTLM_NTLM |
                                       NTLM_ALWAYS_SIGN | NTLM_EXTENDED_SESSION_SECURITY | NTLM_TARGET_INFO |
                                       NTLM_VERSION | NTLM_128 | NTLM_KEY_EXCHANGE | NTLM_56;
// Without these there is no NTLMv2 session security worth the name.
constexpr std::uint32_t REQUIRED_FLAGS = NTLM_UNICODE | NTLM_EXTENDED_SESSION_SECURITY | NTLM_128;

}  // namespace

ntlm_login::ntlm_login()
    : negotiate_(ntlm_negotiate_message(CLIENT_FLAGS)),
      first_token_(spnego_first_token(negotiate_)),
      mechanism_list_(spnego_mechanism_list())
{
}

ntlm_login::answer ntlm_login::respond(byte_view server_token, const ntlm_identity& identity, bytes* next_token)
{
    spnego_answer wrapped;
    if (!parse_spnego_answer(server_token, &wrapped))
        return answer::malformed;
    if (wrapped.state == NEG_REJECT || (wrapped.mechanism_named && !wrapped.mechanism_is_ntlm))
        return answer::rejected;
    ntlm_challenge challenge;
    if (!parse_ntlm_challenge(wrapped.token, &challenge))
        return answer::malformed;
    if ((challenge.flags & REQUIRED_FLAGS) != REQUIRED_FLAGS)
        return answer::weak;
    flags_ = challenge.flags & CLIENT_FLAGS;

    bytes domain;
    byte_view server_domain;
    if (!identity.domain.empty())
        domain = utf16_of(identity.domain);
    else if (find_av_pair(challenge.target_info, AV_NB_DOMAIN_NAME, &server_domain))
        domain.assign(server_domain.begin(), server_domain.end());
    domain_used_ = utf8_of(domain);

    bytes password = utf16_of(identity.password);
    digest16 response_key = ntowf_v2(password, utf16_upper_of(identity.user), domain);
    std::fill(password.begin(), password.end(), 0);

    byte_view timestamp;
    bool timed = find_av_pair(challenge.target_info, AV_TIMESTAMP, &timestamp);
    challenge8 client_challenge;
    digest16 random_key;
    if (!fill_random(client_challenge.data(), client_challenge.size()) ||
        !fill_random(random_key.data(), random_key.size()))
        return answer::malformed;
    bytes blob = ntlm_v2_client_blob(timed ? load_u64(timestamp.data()) : ntlm_time_now(), client_challenge,
                                     target_info_with_mic(challenge.target_info));
    ntlm_v2_responses responses = ntlm_v2_respond(response_key, challenge.server_challenge, client_challenge, blob);
    std::fill(response_key.begin(), response_key.end(), 0);
    // With the server's time in the challenge, the LMv2 response is left out.
    if (timed)
        responses.lm_response.assign(24, 0);

    digest16 encrypted_key{};
    bool exchanged = (flags_ & NTLM_KEY_EXCHANGE) != 0;
    if (exchanged) {
        exported_key_ = random_key;
        encrypted_key = random_key;
        rc4_stream(responses.session_base_key).crypt(encrypted_key.data(), encrypted_key.size());
    } else {
        exported_key_ = responses.session_base_key;
    }
    bytes user = utf16_of(identity.user);
    bytes workstation = utf16_of(identity.workstation);
    ntlm_authenticate fields;
    fields.flags = flags_;
    fields.lm_response = responses.lm_response;
    fields.nt_response = responses.nt_response;
    fields.domain = domain;
    fields.user = user;
    fields.workstation = workstation;
    if (exchanged)
        fields.encrypted_session_key = encrypted_key;
    bytes authenticate = ntlm_authenticate_message(fields);
    digest16 mic = hmac_md5_of(exported_key_, {negotiate_, wrapped.token, authenticate});
    std::copy(mic.begin(), mic.end(), authenticate.begin() + MIC_OFFSET);

    // The list the client offered, signed as NTLM signs its first message.
    rc4_stream sealing(ntlm_sealing_key(exported_key_, true));
    auto list_mic = ntlm_signature(ntlm_signing_key(exported_key_, true), exchanged ? &sealing : nullptr, 0,
                                   mechanism_list_);
    *next_token = spnego_next_token(authenticate, list_mic);
    return answer::ok;
}

bool ntlm_login::accept_last(byte_view server_token)
{
    if (server_token.empty())
        return true;
    spnego_answer wrapped;
    if (!parse_spnego_answer(server_token, &wrapped) || wrapped.state == NEG_REJECT)
        return false;
    if (wrapped.mic.empty())
        return true;
    rc4_stream sealing(ntlm_sealing_key(exported_key_, false));
    auto expected = ntlm_signature(ntlm_signing_key(exported_key_, false),
                                   (flags_ & NTLM_KEY_EXCHANGE) != 0 ? &sealing : nullptr, 0, mechanism_list_);
    return same_secret(expected, wrapped.mic);
}

}  // namespace smb
