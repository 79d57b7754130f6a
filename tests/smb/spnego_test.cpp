// SPNEGO's DER around NTLM: the first token has the layout every SMB server
// expects, and the server's answers are parsed, or refused when malformed.
#include "hex.h"

#include "platform/posix/smb/ntlm_messages.h"
#include "platform/posix/smb/spnego.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using smb_tests::from_hex;
using smb_tests::hex_of;

TEST(spnego, the_first_token_offers_ntlm_around_its_negotiate_message)
{
    smb::bytes negotiate = smb::ntlm_negotiate_message(0xe2088297);
    ASSERT_EQ(negotiate.size(), 40u);
    smb::bytes token = smb::spnego_first_token(negotiate);
    EXPECT_EQ(hex_of(smb::byte_view(token).first(34)),
              "6048"                     // the initial context token, 72 bytes
              "06062b0601050502"         // SPNEGO
              "a03e303c"                 // negTokenInit
              "a00e300c060a2b06010401823702020a"  // the mechanisms: NTLM alone
              "a22a0428");               // the mechanism's token, 40 bytes
    EXPECT_EQ(hex_of(smb::byte_view(token).subspan(34)), hex_of(negotiate));
    EXPECT_EQ(hex_of(smb::spnego_mechanism_list()), "300c060a2b06010401823702020a");
}

TEST(spnego, a_later_token_carries_the_message_and_the_mic)
{
    smb::bytes message(300, 0x41);
    smb::bytes mic(16, 0x07);
    smb::bytes token = smb::spnego_next_token(message, mic);
    EXPECT_EQ(hex_of(smb::byte_view(token).first(16)), "a182014c30820148a28201300482012c");
    smb::spnego_answer parsed;
    ASSERT_TRUE(smb::parse_spnego_answer(token, &parsed));
    EXPECT_EQ(parsed.state, -1);
    EXPECT_EQ(hex_of(parsed.token), hex_of(message));
    EXPECT_EQ(hex_of(parsed.mic), hex_of(mic));
}

TEST(spnego, a_servers_answer_gives_its_state_mechanism_token_and_mic)
{
    smb::bytes answer = from_hex("a1 1e 30 1c a0 03 0a 01 01 a1 0c 06 0a 2b 06 01 04 01 82 37 02 02 0a"
                                 "a2 03 04 01 99 a3 02 04 00");
    smb::spnego_answer parsed;
    ASSERT_TRUE(smb::parse_spnego_answer(answer, &parsed));
    EXPECT_EQ(parsed.state, smb::NEG_ACCEPT_INCOMPLETE);
    EXPECT_TRUE(parsed.mechanism_named);
    EXPECT_TRUE(parsed.mechanism_is_ntlm);
    EXPECT_EQ(hex_of(parsed.token), "99");
    EXPECT_TRUE(parsed.mic.empty());

    ASSERT_TRUE(smb::parse_spnego_answer(from_hex("a1 0f 30 0d a1 0b 06 09 2a 86 48 86 f7 12 01 02 02"), &parsed));
    EXPECT_TRUE(parsed.mechanism_named);
    EXPECT_FALSE(parsed.mechanism_is_ntlm) << "Kerberos";
}

TEST(spnego, malformed_answers_are_refused)
{
    const std::vector<std::pair<const char*, const char*>> answers = {
        {"empty", ""},
        {"an initial token, not an answer", "60 03 06 01 00"},
        {"a length past the end", "a1 10 30 03 a0 01 00"},
        {"the sequence's length past its parent", "a1 05 30 09 a0 03 0a 01 01"},
        {"an indefinite length", "a1 80 30 03 a0 01 00 00 00"},
        {"a length of five bytes", "a1 85 00 00 00 00 05 30 00"},
        {"bytes after the answer", "a1 02 30 00 00"},
        {"fields out of order", "a1 0c 30 0a a2 03 04 01 99 a0 03 0a 01 01"},
        {"a field twice", "a1 0c 30 0a a0 03 0a 01 01 a0 03 0a 01 01"},
        {"an unknown field", "a1 05 30 03 a4 01 00"},
        {"a state that is no enumeration", "a1 07 30 05 a0 03 02 01 01"},
        {"a state of two bytes", "a1 08 30 06 a0 04 0a 02 00 01"},
        {"a token that is no octet string", "a1 07 30 05 a2 03 03 01 99"},
        {"a token field with more inside", "a1 0a 30 08 a2 06 04 01 99 04 01 98"},
    };
    for (const auto& [what, text] : answers) {
        SCOPED_TRACE(what);
        smb::spnego_answer parsed;
        EXPECT_FALSE(smb::parse_spnego_answer(from_hex(text), &parsed));
    }
}

}  // namespace
