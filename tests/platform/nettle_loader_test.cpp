// nettle is found at run time under the long names its headers give the
// short ones: a digest of each kind the layer uses comes out as published.
#include "platform/posix/nettle_loader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string hex(const uint8_t* bytes, size_t size)
{
    std::string text;
    char pair[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

const uint8_t* bytes_of(const char* text)
{
    return reinterpret_cast<const uint8_t*>(text);
}

TEST(nettle_loader, finds_every_function_and_they_give_the_published_digests)
{
    ASSERT_TRUE(nettle_load()) << nettle_load_failure();
    EXPECT_TRUE(nettle_load_failure().empty());

    // RFC 2202, HMAC-SHA1 test case 2.
    hmac_sha1_ctx sha1{};
    nettle.hmac_sha1_set_key(&sha1, 4, bytes_of("Jefe"));
    nettle.hmac_sha1_update(&sha1, 28, bytes_of("what do ya want for nothing?"));
    uint8_t sha1_digest[SHA1_DIGEST_SIZE];
    nettle.hmac_sha1_digest(&sha1, sizeof sha1_digest, sha1_digest);
    EXPECT_EQ(hex(sha1_digest, sizeof sha1_digest), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");

    // RFC 1320, MD4 of "abc".
    md4_ctx md4{};
    nettle.md4_init(&md4);
    nettle.md4_update(&md4, 3, bytes_of("abc"));
    uint8_t md4_digest[MD4_DIGEST_SIZE];
    nettle.md4_digest(&md4, sizeof md4_digest, md4_digest);
    EXPECT_EQ(hex(md4_digest, sizeof md4_digest), "a448017aaf21d8525fc10ae87aa6729d");
}

}  // namespace
