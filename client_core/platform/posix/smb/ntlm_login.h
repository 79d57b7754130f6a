// One NTLMv2 login inside SPNEGO, from the client's side: the first token,
// the answer to the server's challenge, and the check of the server's last
// token. What it yields is the session key SMB signs and seals with.
#pragma once

#include <string>

#include "ntlm_v2.h"
#include "smb_crypto.h"
#include "wire_bytes.h"

namespace smb {

struct ntlm_identity {
    std::string user;
    std::string domain;  // empty: the server's own (NetBIOS) domain
    std::string password;
    std::string workstation;
};

class ntlm_login {
public:
    enum class answer { ok, malformed, weak, rejected };

    ntlm_login();

    const bytes& first_token() const { return first_token_; }

    // The server's token with its CHALLENGE: the token to send next.
    // `malformed` for what is not a challenge, `weak` for a server that
    // will not use NTLMv2's session security (128-bit keys, Unicode),
    // `rejected` for a server that refuses NTLM.
    answer respond(byte_view server_token, const ntlm_identity& identity, bytes* next_token);

    // The server's last token (perhaps empty): false when it rejects the
    // login or its MIC of the mechanism list is wrong.
    bool accept_last(byte_view server_token);

    const digest16& session_key() const { return exported_key_; }
    // The domain the login named (UTF-8), for notices.
    const std::string& domain_used() const { return domain_used_; }

private:
    bytes negotiate_;
    bytes first_token_;
    bytes mechanism_list_;
    std::uint32_t flags_ = 0;
    digest16 exported_key_{};
    std::string domain_used_;
};

}  // namespace smb
