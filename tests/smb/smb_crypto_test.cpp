// The primitives over nettle and the key derivation, against their published
// vectors: RFC 4493 (AES-CMAC), RFC 4231 and 2104 (HMAC), RFC 6229 (RC4),
// RFC 3610 (CCM), the GCM paper's test case 4, NIST's SP800-108 counter
// mode vector with HMAC-SHA256.
#include "hex.h"

#include "platform/posix/nettle_loader.h"
#include "platform/posix/smb/smb_crypto.h"
#include "platform/posix/smb/smb_keys.h"

#include <gtest/gtest.h>

namespace {

using smb_tests::from_hex;
using smb_tests::hex_of;

class smb_crypto : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettle_load()) << nettle_load_failure(); }
};

TEST_F(smb_crypto, digests_and_macs_give_the_published_values)
{
    EXPECT_EQ(hex_of(smb::md4_of({smb::view_of("abc")})), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_EQ(hex_of(smb::md5_of({smb::view_of("ab"), smb::view_of("c")})), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex_of(smb::hmac_md5_of(smb::view_of("Jefe"), {smb::view_of("what do ya want for nothing?")})),
              "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(hex_of(smb::hmac_sha256_of(smb::view_of("Jefe"), {smb::view_of("what do ya "),
                                                                  smb::view_of("want for nothing?")})),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex_of(smb::sha512_of({smb::view_of("abc")})),
              "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
              "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST_F(smb_crypto, aes_cmac_gives_rfc_4493s_examples)
{
    smb::bytes key = from_hex("2b7e151628aed2a6abf7158809cf4f3c");
    smb::bytes message = from_hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                  "30c81c46a35ce411");
    EXPECT_EQ(hex_of(smb::cmac_aes128_of(key, {})), "bb1d6929e95937287fa37d129b756746");
    EXPECT_EQ(hex_of(smb::cmac_aes128_of(key, {smb::byte_view(message).first(16)})), "070a16b46b4d4144f79bdd9dd04a287c");
    // In two parts, as a message is signed around its signature field.
    EXPECT_EQ(hex_of(smb::cmac_aes128_of(key, {smb::byte_view(message).first(7), smb::byte_view(message).subspan(7)})),
              "dfa66747de9ae63030ca32611497c827");
}

TEST_F(smb_crypto, rc4_runs_on_from_call_to_call)
{
    smb::bytes key = from_hex("0102030405");
    smb::rc4_stream stream(key);
    smb::bytes zeros(16, 0);
    stream.crypt(zeros.data(), 5);
    stream.crypt(zeros.data() + 5, 11);
    EXPECT_EQ(hex_of(zeros), "b2396305f03dc027ccc3524a0a1118a8");
}

TEST_F(smb_crypto, ccm_seals_and_opens_rfc_3610s_first_packet)
{
    smb::bytes key = from_hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");
    smb::bytes nonce = from_hex("00000003020100a0a1a2a3a4a5");
    smb::bytes associated = from_hex("0001020304050607");
    smb::bytes text = from_hex("08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    std::uint8_t tag[16];
    smb::aead_encrypt(smb::aead::ccm, key, nonce, associated, text.data(), text.size(), tag, 8);
    EXPECT_EQ(hex_of(text), "588c979a61c663d2f066d0c2c0f989806d5f6b61dac384");
    EXPECT_EQ(hex_of(smb::byte_view(tag, 8)), "17e8d12cfdf926e0");
    EXPECT_TRUE(smb::aead_decrypt(smb::aead::ccm, key, nonce, associated, text.data(), text.size(), tag, 8));
    EXPECT_EQ(hex_of(text), "08090a0b0c0d0e0f101112131415161718191a1b1c1d1e");
    tag[0] ^= 1;
    EXPECT_FALSE(smb::aead_decrypt(smb::aead::ccm, key, nonce, associated, text.data(), text.size(), tag, 8));
}

TEST_F(smb_crypto, gcm_seals_and_opens_test_case_4)
{
    smb::bytes key = from_hex("feffe9928665731c6d6a8f9467308308");
    smb::bytes nonce = from_hex("cafebabefacedbaddecaf888");
    smb::bytes associated = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const char* plain = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39";
    smb::bytes text = from_hex(plain);
    std::uint8_t tag[16];
    smb::aead_encrypt(smb::aead::gcm, key, nonce, associated, text.data(), text.size(), tag);
    EXPECT_EQ(hex_of(text), "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
                            "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091");
    EXPECT_EQ(hex_of(smb::byte_view(tag, 16)), "5bc94fbc3221a5db94fae95ae7121a47");
    EXPECT_TRUE(smb::aead_decrypt(smb::aead::gcm, key, nonce, associated, text.data(), text.size(), tag));
    EXPECT_EQ(hex_of(text), plain);
    smb::bytes changed = associated;
    changed[0] ^= 0x80;
    smb::aead_encrypt(smb::aead::gcm, key, nonce, associated, text.data(), text.size(), tag);
    EXPECT_FALSE(smb::aead_decrypt(smb::aead::gcm, key, nonce, changed, text.data(), text.size(), tag));
}

TEST_F(smb_crypto, the_key_derivation_gives_nists_counter_mode_vector)
{
    smb::bytes key = from_hex("dd1d91b7d90b2bd3138533ce92b272fbf8a369316aefe242e659cc0ae238afe0");
    smb::bytes fixed = from_hex("01322b96b30acd197979444e468e1c5c6859bf1b1cf951b7e725303e237e46b8"
                                "64a145fab25e517b08f8683d0315bb2911d80a0e8aba17f3b413faac");
    std::uint8_t out[16];
    smb::kdf_counter_sha256(key, fixed, out);
    EXPECT_EQ(hex_of(out), "10621342bfb0fd40046c0e29f2cfdbf0");
}

}  // namespace
