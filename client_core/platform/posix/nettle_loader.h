// nettle, the cryptographic library, loaded the first time a remote pipe
// needs it (a hashed known_hosts entry, an SMB login and its signatures), as
// libssh is: a client of local pipes never maps it. Every nettle function is
// called through the table here, typed from nettle's own headers. Those
// headers name each function by a macro (hmac_sha1_update stands for
// nettle_hmac_sha1_update), so the members and the call sites read with the
// short names and the symbols looked up are the long ones.
#pragma once

#include <nettle/aes.h>
#include <nettle/arcfour.h>
#include <nettle/base64.h>
#include <nettle/ccm.h>
#include <nettle/cmac.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/memops.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <string>

// Every nettle function the layer calls. Functions that nettle's headers
// define in terms of others (sha512_256_update) need no entry of their own.
#define NETTLE_FUNCTIONS(X)     \
    X(arcfour_crypt)            \
    X(arcfour_set_key)          \
    X(base64_decode_final)      \
    X(base64_decode_init)       \
    X(base64_decode_update)     \
    X(ccm_aes128_decrypt_message) \
    X(ccm_aes128_encrypt_message) \
    X(ccm_aes128_set_key)       \
    X(cmac_aes128_digest)       \
    X(cmac_aes128_set_key)      \
    X(cmac_aes128_update)       \
    X(gcm_aes128_decrypt)       \
    X(gcm_aes128_digest)        \
    X(gcm_aes128_encrypt)       \
    X(gcm_aes128_set_iv)        \
    X(gcm_aes128_set_key)       \
    X(gcm_aes128_update)        \
    X(hmac_md5_digest)          \
    X(hmac_md5_set_key)         \
    X(hmac_md5_update)          \
    X(hmac_sha1_digest)         \
    X(hmac_sha1_set_key)        \
    X(hmac_sha1_update)         \
    X(hmac_sha256_digest)       \
    X(hmac_sha256_set_key)      \
    X(hmac_sha256_update)       \
    X(md4_digest)               \
    X(md4_init)                 \
    X(md4_update)               \
    X(md5_digest)               \
    X(md5_init)                 \
    X(md5_update)               \
    X(memeql_sec)               \
    X(sha1_digest)              \
    X(sha1_init)                \
    X(sha1_update)              \
    X(sha256_digest)            \
    X(sha256_init)              \
    X(sha256_update)            \
    X(sha512_digest)            \
    X(sha512_init)              \
    X(sha512_update)

struct nettle_functions {
#define NETTLE_POINTER(name) decltype(&::name) name = nullptr;
    NETTLE_FUNCTIONS(NETTLE_POINTER)
#undef NETTLE_POINTER
};

// The table, filled by a nettle_load that returned true; called as
// nettle.hmac_sha1_update(...) and so on.
extern nettle_functions nettle;

// The library's name as Debian installs it (package libnettle8).
inline constexpr const char* NETTLE_LIBRARY = "libnettle.so.8";

// Loads `library` and finds every function of the table in it, once per
// process from any thread: the first call decides, and every later call
// gives the same answer whatever it names. False when the library or one of
// its functions is missing; nothing of it stays loaded then.
bool nettle_load(const char* library = NETTLE_LIBRARY);

// Why the load failed, in the dynamic loader's words; empty when it worked
// or has not been tried.
const std::string& nettle_load_failure();
