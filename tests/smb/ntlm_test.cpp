// NTLMv2 against the published example (the user "User" of "Domain" with
// "Password", the server "Server"), the CHALLENGE parser against malformed
// messages, and one whole login as a server would check it.
#include "hex.h"

#include "platform/posix/nettle_loader.h"
#include "platform/posix/smb/ntlm_login.h"
#include "platform/posix/smb/ntlm_messages.h"
#include "platform/posix/smb/ntlm_v2.h"
#include "platform/posix/smb/spnego.h"
#include "platform/posix/smb/utf16_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using smb_tests::from_hex;
using smb_tests::hex_of;

class ntlm : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettle_load()) << nettle_load_failure(); }
};

smb::bytes av_pair(std::uint16_t id, smb::byte_view value)
{
    smb::bytes out;
    smb::byte_writer writer(out);
    writer.u16(id);
    writer.u16(static_cast<std::uint16_t>(value.size()));
    writer.put(value);
    return out;
}

smb::bytes joined(std::initializer_list<smb::byte_view> parts)
{
    smb::bytes out;
    for (smb::byte_view part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// The example's server information: its domain and its name, then the end.
smb::bytes example_target_info()
{
    return joined({av_pair(smb::AV_NB_DOMAIN_NAME, smb::utf16_of("Domain")),
                   av_pair(smb::AV_NB_COMPUTER_NAME, smb::utf16_of("Server")), av_pair(smb::AV_END, {})});
}

const smb::challenge8 SERVER_CHALLENGE = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const smb::challenge8 CLIENT_CHALLENGE = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

TEST_F(ntlm, ntlm_v2_gives_the_published_example)
{
    smb::digest16 key = smb::ntowf_v2(smb::utf16_of("Password"), smb::utf16_upper_of("User"), smb::utf16_of("Domain"));
    EXPECT_EQ(hex_of(key), "0c868a403bfd7a93a3001ef22ef02e3f");

    smb::bytes blob = smb::ntlm_v2_client_blob(0, CLIENT_CHALLENGE, example_target_info());
    smb::ntlm_v2_responses responses = smb::ntlm_v2_respond(key, SERVER_CHALLENGE, CLIENT_CHALLENGE, blob);
    EXPECT_EQ(hex_of(smb::byte_view(responses.nt_response).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(hex_of(smb::byte_view(responses.nt_response).subspan(16)), hex_of(blob));
    EXPECT_EQ(hex_of(responses.lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    EXPECT_EQ(hex_of(responses.session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");

    // The random session key of the example, sent under the key exchange key.
    smb::bytes random_key(16, 0x55);
    smb::rc4_stream(responses.session_base_key).crypt(random_key.data(), random_key.size());
    EXPECT_EQ(hex_of(random_key), "c5dad2544fc9799094ce1ce90bc9d03e");
}

TEST_F(ntlm, a_users_name_is_hashed_in_upper_case_and_text_becomes_utf16)
{
    EXPECT_EQ(hex_of(smb::utf16_upper_of("user")), hex_of(smb::utf16_of("USER")));
    EXPECT_EQ(hex_of(smb::utf16_upper_of("\xc3\xa9t\xc3\xa9")), hex_of(smb::utf16_of("\xc3\x89T\xc3\x89")));
    EXPECT_EQ(hex_of(smb::utf16_of("a\xf0\x9f\x98\x80")), "61003dd800de");  // a surrogate pair
    EXPECT_EQ(hex_of(smb::utf16_of("\xff" "b")), "fdff6200");                 // not UTF-8
    EXPECT_EQ(smb::utf8_of(smb::utf16_of("Dom\xc3\xa4ne")), "Dom\xc3\xa4ne");
}

// A CHALLENGE as a server sends it: the target name, then the target
// information, both in the payload.
smb::bytes challenge_message(std::uint32_t flags, smb::byte_view target_info)
{
    smb::bytes name = smb::utf16_of("Server");
    smb::bytes out;
    smb::byte_writer writer(out);
    writer.put(smb::view_of(std::string_view("NTLMSSP\0", 8)));
    writer.u32(2);
    writer.u16(static_cast<std::uint16_t>(name.size()));
    writer.u16(static_cast<std::uint16_t>(name.size()));
    writer.u32(56);
    writer.u32(flags);
    writer.put(SERVER_CHALLENGE);
    writer.zeros(8);
    writer.u16(static_cast<std::uint16_t>(target_info.size()));
    writer.u16(static_cast<std::uint16_t>(target_info.size()));
    writer.u32(static_cast<std::uint32_t>(56 + name.size()));
    writer.put(smb::view_of(std::string_view("\x06\x01\x00\x00\x00\x00\x00\x0f", 8)));
    writer.put(name);
    writer.put(target_info);
    return out;
}

constexpr std::uint32_t EXAMPLE_FLAGS = 0xe28a8233;

TEST_F(ntlm, a_challenge_is_parsed_with_its_target_information)
{
    smb::bytes info = example_target_info();
    smb::bytes message = challenge_message(EXAMPLE_FLAGS, info);
    smb::ntlm_challenge challenge;
    ASSERT_TRUE(smb::parse_ntlm_challenge(message, &challenge));
    EXPECT_EQ(challenge.flags, EXAMPLE_FLAGS);
    EXPECT_EQ(hex_of(challenge.server_challenge), "0123456789abcdef");
    EXPECT_EQ(hex_of(challenge.target_info), hex_of(info));
    smb::byte_view domain;
    ASSERT_TRUE(smb::find_av_pair(challenge.target_info, smb::AV_NB_DOMAIN_NAME, &domain));
    EXPECT_EQ(smb::utf8_of(domain), "Domain");
    EXPECT_FALSE(smb::find_av_pair(challenge.target_info, smb::AV_TIMESTAMP, &domain));

    // Bytes after the end pair are no part of the list.
    smb::bytes padded = challenge_message(EXAMPLE_FLAGS, joined({info, smb::bytes(6, 0xee)}));
    ASSERT_TRUE(smb::parse_ntlm_challenge(padded, &challenge));
    EXPECT_EQ(hex_of(challenge.target_info), hex_of(info));
    // Without the flag, what the field holds is not target information.
    smb::bytes unflagged = challenge_message(EXAMPLE_FLAGS & ~smb::NTLM_TARGET_INFO, info);
    ASSERT_TRUE(smb::parse_ntlm_challenge(unflagged, &challenge));
    EXPECT_TRUE(challenge.target_info.empty());
}

TEST_F(ntlm, malformed_challenges_are_refused)
{
    smb::bytes info = example_target_info();
    struct fault {
        const char* what;
        std::function<void(smb::bytes&)> apply;
    };
    auto with_info = [](smb::bytes pairs) {
        return [pairs](smb::bytes& message) { message = challenge_message(EXAMPLE_FLAGS, pairs); };
    };
    const std::vector<fault> faults = {
        {"shorter than its fixed part", [](smb::bytes& m) { m.resize(40); }},
        {"another signature", [](smb::bytes& m) { m[0] = 'X'; }},
        {"another message type", [](smb::bytes& m) { m[8] = 3; }},
        {"target information beyond the end", [](smb::bytes& m) { smb::store_u32(m.data() + 44, 4000); }},
        {"target information longer than the message", [](smb::bytes& m) { smb::store_u16(m.data() + 40, 900); }},
        {"target name beyond the end", [](smb::bytes& m) { smb::store_u32(m.data() + 16, 0xfffffff0); }},
        {"cut inside the target information", [](smb::bytes& m) {
             m.resize(m.size() - 6);
             smb::store_u16(m.data() + 40, static_cast<std::uint16_t>(smb::load_u16(m.data() + 40) - 6));
         }},
        {"a pair longer than the list", with_info(joined({av_pair(1, smb::utf16_of("S")), smb::bytes{2, 0, 40, 0}}))},
        {"no end pair", with_info(av_pair(smb::AV_NB_DOMAIN_NAME, smb::utf16_of("Domain")))},
        {"an end pair with a value", with_info(av_pair(smb::AV_END, smb::bytes{1}))},
        {"flags of three bytes", with_info(joined({av_pair(smb::AV_FLAGS, smb::bytes(3, 0)), av_pair(0, {})}))},
        {"a time of four bytes", with_info(joined({av_pair(smb::AV_TIMESTAMP, smb::bytes(4, 0)), av_pair(0, {})}))},
    };
    for (const fault& each : faults) {
        SCOPED_TRACE(each.what);
        smb::bytes message = challenge_message(EXAMPLE_FLAGS, info);
        each.apply(message);
        smb::ntlm_challenge challenge;
        EXPECT_FALSE(smb::parse_ntlm_challenge(message, &challenge));
    }
}

TEST_F(ntlm, the_response_says_a_mic_follows)
{
    smb::bytes with_flags = joined({av_pair(smb::AV_NB_DOMAIN_NAME, smb::utf16_of("D")),
                                    av_pair(smb::AV_FLAGS, smb::bytes{1, 0, 0, 0}), av_pair(0, {})});
    EXPECT_EQ(hex_of(smb::target_info_with_mic(with_flags)),
              hex_of(joined({av_pair(smb::AV_NB_DOMAIN_NAME, smb::utf16_of("D")),
                             av_pair(smb::AV_FLAGS, smb::bytes{3, 0, 0, 0}), av_pair(0, {})})));
    EXPECT_EQ(hex_of(smb::target_info_with_mic(example_target_info())),
              hex_of(joined({av_pair(smb::AV_NB_DOMAIN_NAME, smb::utf16_of("Domain")),
                             av_pair(smb::AV_NB_COMPUTER_NAME, smb::utf16_of("Server")),
                             av_pair(smb::AV_FLAGS, smb::bytes{2, 0, 0, 0}), av_pair(0, {})})));
    EXPECT_EQ(hex_of(smb::target_info_with_mic({})), "0600040002000000" "00000000");
}

// A negTokenResp around `token`, as a server answers.
smb::bytes server_answer(int state, smb::byte_view token, smb::byte_view mic = {})
{
    auto element = [](std::uint8_t tag, smb::byte_view content) {
        smb::bytes out{tag, static_cast<std::uint8_t>(content.size() < 128 ? content.size() : 0x82)};
        if (content.size() >= 128) {
            out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
            out.push_back(static_cast<std::uint8_t>(content.size()));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    smb::bytes fields = element(0xa0, element(0x0a, smb::bytes{static_cast<std::uint8_t>(state)}));
    if (!token.empty()) {
        smb::bytes oid = element(0xa1, element(0x06, from_hex("2b06010401823702020a")));
        smb::bytes wrapped = element(0xa2, element(0x04, token));
        fields = joined({fields, oid, wrapped});
    }
    if (!mic.empty())
        fields = joined({fields, element(0xa3, element(0x04, mic))});
    return element(0xa1, element(0x30, fields));
}

smb::byte_view field_of(smb::byte_view message, std::size_t at)
{
    return message.subspan(smb::load_u32(message.data() + at + 4), smb::load_u16(message.data() + at));
}

TEST_F(ntlm, a_whole_login_answers_the_challenge_as_a_server_checks_it)
{
    std::uint64_t server_time = 0x01d9000000000000;
    smb::bytes time(8);
    smb::store_u64(time.data(), server_time);
    smb::bytes info = joined({av_pair(smb::AV_NB_DOMAIN_NAME, smb::utf16_of("TESTSRV")),
                              av_pair(smb::AV_TIMESTAMP, time), av_pair(0, {})});
    smb::bytes challenge = challenge_message(EXAMPLE_FLAGS, info);
    smb::ntlm_login login;
    smb::ntlm_identity identity{"alice", "", "secret", "DESK"};
    smb::bytes next;
    ASSERT_EQ(login.respond(server_answer(smb::NEG_ACCEPT_INCOMPLETE, challenge), identity, &next),
              smb::ntlm_login::answer::ok);
    EXPECT_EQ(login.domain_used(), "TESTSRV");

    smb::spnego_answer wrapped;
    ASSERT_TRUE(smb::parse_spnego_answer(next, &wrapped));
    smb::byte_view message = wrapped.token;
    ASSERT_GE(message.size(), 88u);
    EXPECT_EQ(smb::load_u32(message.data() + 8), 3u);
    // What both sides take of the flags: not OEM text, nor the server's type.
    EXPECT_EQ(smb::load_u32(message.data() + 60), 0xe2888231u);
    EXPECT_EQ(smb::utf8_of(field_of(message, 28)), "TESTSRV");
    EXPECT_EQ(smb::utf8_of(field_of(message, 36)), "alice");
    EXPECT_EQ(smb::utf8_of(field_of(message, 44)), "DESK");
    EXPECT_EQ(hex_of(field_of(message, 12)), std::string(48, '0')) << "no LMv2 when the server gave its time";

    // The server's check: the proof from the blob, the key exchanged, the MIC.
    smb::byte_view nt = field_of(message, 20);
    ASSERT_GT(nt.size(), 44u);
    smb::byte_view blob = nt.subspan(16);
    EXPECT_EQ(smb::load_u64(blob.data() + 8), server_time) << "the server's own time is answered with";
    smb::digest16 key = smb::ntowf_v2(smb::utf16_of("secret"), smb::utf16_upper_of("alice"), smb::utf16_of("TESTSRV"));
    smb::challenge8 client_challenge;
    std::copy_n(blob.begin() + 16, 8, client_challenge.begin());
    smb::ntlm_v2_responses expected = smb::ntlm_v2_respond(key, SERVER_CHALLENGE, client_challenge, blob);
    EXPECT_EQ(hex_of(nt), hex_of(expected.nt_response));
    EXPECT_EQ(hex_of(blob.subspan(28, blob.size() - 32)), hex_of(smb::target_info_with_mic(info)));
    smb::bytes exported(field_of(message, 52).begin(), field_of(message, 52).end());
    ASSERT_EQ(exported.size(), 16u);
    smb::rc4_stream(expected.session_base_key).crypt(exported.data(), exported.size());
    EXPECT_EQ(hex_of(exported), hex_of(login.session_key()));
    smb::bytes zeroed(message.begin(), message.end());
    std::fill(zeroed.begin() + smb::MIC_OFFSET, zeroed.begin() + smb::MIC_OFFSET + 16, 0);
    smb::digest16 mic = smb::hmac_md5_of(login.session_key(), {smb::byte_view(login.first_token()).last(40),
                                                               challenge, zeroed});
    EXPECT_EQ(hex_of(message.subspan(smb::MIC_OFFSET, 16)), hex_of(mic));

    // The mechanism list MIC, as the server checks it, then the server's.
    smb::bytes list = smb::spnego_mechanism_list();
    smb::rc4_stream client_sealing(smb::ntlm_sealing_key(login.session_key(), true));
    EXPECT_EQ(hex_of(wrapped.mic), hex_of(smb::ntlm_signature(smb::ntlm_signing_key(login.session_key(), true),
                                                              &client_sealing, 0, list)));
    smb::rc4_stream server_sealing(smb::ntlm_sealing_key(login.session_key(), false));
    auto server_mic = smb::ntlm_signature(smb::ntlm_signing_key(login.session_key(), false), &server_sealing, 0, list);
    EXPECT_TRUE(login.accept_last(server_answer(smb::NEG_ACCEPT_COMPLETED, {}, server_mic)));
    EXPECT_TRUE(login.accept_last({}));
    server_mic[9] ^= 1;
    EXPECT_FALSE(login.accept_last(server_answer(smb::NEG_ACCEPT_COMPLETED, {}, server_mic)));
    EXPECT_FALSE(login.accept_last(server_answer(smb::NEG_REJECT, {})));
}

TEST_F(ntlm, a_login_is_refused_where_ntlmv2s_security_is_not_offered)
{
    smb::ntlm_identity identity{"alice", "OTHER", "secret", ""};
    smb::bytes next;
    struct refusal {
        const char* what;
        smb::bytes token;
        smb::ntlm_login::answer expected;
    };
    smb::bytes info = example_target_info();
    const std::vector<refusal> refusals = {
        {"no 128-bit keys", server_answer(1, challenge_message(EXAMPLE_FLAGS & ~smb::NTLM_128, info)),
         smb::ntlm_login::answer::weak},
        {"no extended session security",
         server_answer(1, challenge_message(EXAMPLE_FLAGS & ~smb::NTLM_EXTENDED_SESSION_SECURITY, info)),
         smb::ntlm_login::answer::weak},
        {"OEM text only", server_answer(1, challenge_message(EXAMPLE_FLAGS & ~smb::NTLM_UNICODE, info)),
         smb::ntlm_login::answer::weak},
        {"rejected", server_answer(smb::NEG_REJECT, {}), smb::ntlm_login::answer::rejected},
        {"no challenge inside", server_answer(1, {}), smb::ntlm_login::answer::malformed},
        {"not SPNEGO", challenge_message(EXAMPLE_FLAGS, info), smb::ntlm_login::answer::malformed},
    };
    for (const refusal& each : refusals) {
        SCOPED_TRACE(each.what);
        smb::ntlm_login login;
        EXPECT_EQ(login.respond(each.token, identity, &next), each.expected);
    }
    // A domain named by the user is the one hashed and sent.
    smb::ntlm_login login;
    ASSERT_EQ(login.respond(server_answer(1, challenge_message(EXAMPLE_FLAGS, info)), identity, &next),
              smb::ntlm_login::answer::ok);
    EXPECT_EQ(login.domain_used(), "OTHER");
}

}  // namespace
