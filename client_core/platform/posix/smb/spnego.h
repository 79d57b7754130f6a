// SPNEGO's tokens around NTLMSSP's messages (DER). The client offers NTLM
// alone; the server answers with negotiation results that carry its
// CHALLENGE and, at the end, its MIC of the mechanism list. Kerberos would
// be one more mechanism in the same list.
#pragma once

#include <cstdint>

#include "wire_bytes.h"

namespace smb {

// The list of mechanisms offered (its DER, which the mechanism list MIC
// covers).
bytes spnego_mechanism_list();

// The first token: the mechanisms offered and NTLM's NEGOTIATE.
bytes spnego_first_token(byte_view ntlm_negotiate);

// A later token: NTLM's AUTHENTICATE and the MIC of the mechanism list.
bytes spnego_next_token(byte_view ntlm_message, byte_view mechanism_list_mic);

inline constexpr int NEG_ACCEPT_COMPLETED = 0;
inline constexpr int NEG_ACCEPT_INCOMPLETE = 1;
inline constexpr int NEG_REJECT = 2;

struct spnego_answer {
    int state = -1;  // absent
    bool mechanism_named = false;
    bool mechanism_is_ntlm = false;
    byte_view token;  // inside the parsed buffer, as is mic
    byte_view mic;
};

// A negotiation result (negTokenResp); false when it is not well-formed DER
// of that shape.
bool parse_spnego_answer(byte_view token, spnego_answer* answer);

}  // namespace smb
