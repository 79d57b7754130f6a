// The known_hosts reader on its own: files as texts, a server key, the
// verdict. The hashed names were made by `ssh-keygen -H`; the keys are
// public keys made by ssh-keygen for these tests.
#include "platform/posix/known_hosts.h"
#include "platform/posix/known_hosts_check.h"
#include "platform/posix/nettle_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDP3mqZdv0sWk9En8QGRXvgsk0MmukgtD0sDxK1RztIQ";
const std::string OTHER = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDwxeV+80CjfRLlC1C/CKGqo2Yl4AdqRnUtZfEqBz5hX";
const std::string ECDSA =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBHYnx8t6P35Q0fDHVxhD1moHIyrEmApmW4OrOCFHjY"
    "fj0h6hEn79Nhuo3esLgVw/6uQXmmXTvyfm7pdI4pDaEHg=";
const std::string KEY_BASE64 = KEY.substr(KEY.find(' ') + 1);
// bbs.example.org and [bbs.example.org]:2222, hashed.
const std::string HASHED = "|1|T81GLNGxHS/7d97rBiv3+c25R5c=|Grlevpgut6ZArtxr6strsd3uWtM=";
const std::string HASHED_2222 = "|1|cqlqYjwrY3GgsqHgW3ByywkBApI=|v5hvuMGKx/owFSBDHiiw0rEWoCg=";
const std::string HOST = "bbs.example.org";

class known_hosts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nettle_load()) << nettle_load_failure(); }

    static std::string blob_of(const std::string& line_key)
    {
        std::optional<std::string> blob = base64_decoded(line_key.substr(line_key.find(' ') + 1));
        return blob.value_or("");
    }
};

const char* name_of(host_key_verdict verdict)
{
    switch (verdict) {
    case host_key_verdict::known: return "known";
    case host_key_verdict::revoked: return "revoked";
    case host_key_verdict::changed: return "changed";
    case host_key_verdict::other_types: return "other_types";
    case host_key_verdict::authority_only: return "authority_only";
    case host_key_verdict::certificate: return "certificate";
    case host_key_verdict::unknown: return "unknown";
    }
    return "?";
}

TEST_F(known_hosts, the_name_a_host_is_known_by_carries_its_port_unless_22)
{
    EXPECT_EQ(known_hosts_name("BBS.Example.ORG", 22), "bbs.example.org");
    EXPECT_EQ(known_hosts_name("bbs.example.org", 2222), "[bbs.example.org]:2222");
    EXPECT_EQ(known_hosts_name("127.0.0.1", 40001), "[127.0.0.1]:40001");
}

struct verdict_case {
    const char* what;
    std::string name;
    std::vector<std::string> files;
    host_key_verdict verdict;
};

TEST_F(known_hosts, each_file_is_read_as_ssh_reads_it)
{
    using v = host_key_verdict;
    const std::string port_name = "[" + HOST + "]:2222";
    const verdict_case cases[] = {
        // Names and patterns.
        {"the host's own name", HOST, {HOST + " " + KEY + "\n"}, v::known},
        {"a comment after the key, blanks and tabs between fields", HOST, {"  \t" + HOST + "\t" + KEY + "  my key\n"},
         v::known},
        {"a line ending in CR LF, with no final newline", HOST, {"# keys\r\n\r\n" + HOST + " " + KEY + "\r\n"},
         v::known},
        {"another host's line only", HOST, {"other.example.org " + KEY + "\n"}, v::unknown},
        {"no files at all", HOST, {}, v::unknown},
        {"an empty file", HOST, {""}, v::unknown},
        {"a list naming the host second", HOST, {"other.example.org," + HOST + " " + KEY}, v::known},
        {"the name in capitals", HOST, {"BBS.EXAMPLE.ORG " + KEY}, v::known},
        {"'*' over part of the name", HOST, {"*.example.org " + KEY}, v::known},
        {"'?' for one character", HOST, {"bb?.example.org " + KEY}, v::known},
        {"'?' does not stand for two", HOST, {"b?.example.org " + KEY}, v::unknown},
        {"'*' alone", HOST, {"* " + KEY}, v::known},
        {"a negated pattern excludes the host", HOST, {"*.example.org,!" + HOST + " " + KEY}, v::unknown},
        {"whichever place it has in the list", HOST, {"!" + HOST + ",*.example.org " + KEY}, v::unknown},
        {"a negated wildcard", HOST, {"*,!bbs.* " + KEY}, v::unknown},
        {"negating another host excludes only that one", HOST, {"*.example.org,!www.example.org " + KEY}, v::known},
        {"a negated pattern alone names nobody", HOST, {"!www.example.org " + KEY}, v::unknown},
        // Ports.
        {"a port other than 22 in brackets", port_name, {port_name + " " + KEY}, v::known},
        {"the bare name does not stand for another port", port_name, {HOST + " " + KEY}, v::unknown},
        {"nor the bracketed name for port 22", HOST, {"[" + HOST + "]:22 " + KEY}, v::unknown},
        {"a wildcard port", port_name, {"[" + HOST + "]:* " + KEY}, v::known},
        {"another port", port_name, {"[" + HOST + "]:2223 " + KEY}, v::unknown},
        // Hashed names.
        {"a hashed name", HOST, {HASHED + " " + KEY}, v::known},
        {"a hashed name with its port", port_name, {HASHED_2222 + " " + KEY}, v::known},
        {"a hashed name of another port", HOST, {HASHED_2222 + " " + KEY}, v::unknown},
        {"a hash with its last byte changed", HOST, {HASHED.substr(0, HASHED.size() - 2) + "Q= " + KEY}, v::unknown},
        {"a salt too short", HOST, {"|1|T81GLNGxHS/7d97r|Grlevpgut6ZArtxr6strsd3uWtM= " + KEY}, v::unknown},
        {"a hash that is no base64", HOST, {"|1|T81GLNGxHS/7d97rBiv3+c25R5c=|Grle*pgut6ZArtxr6strsd3uWtM= " + KEY},
         v::unknown},
        {"another hash version", HOST, {"|2|T81GLNGxHS/7d97rBiv3+c25R5c=|Grlevpgut6ZArtxr6strsd3uWtM= " + KEY},
         v::unknown},
        {"a hash followed by a name", HOST, {HASHED + "," + HOST + " " + KEY}, v::unknown},
        // Other keys.
        {"another key of the same type", HOST, {HOST + " " + OTHER}, v::changed},
        {"a key of another type only", HOST, {HOST + " " + ECDSA}, v::other_types},
        {"another key and this one", HOST, {HOST + " " + OTHER + "\n" + HOST + " " + KEY}, v::known},
        {"another type and this key", HOST, {"*.example.org " + ECDSA + "\n" + HASHED + " " + KEY}, v::known},
        {"a changed key in one file, this key in another", HOST, {HOST + " " + OTHER, HOST + " " + KEY}, v::known},
        // Revoked keys.
        {"revoked, and listed plainly too", HOST, {"@revoked " + HOST + " " + KEY + "\n" + HOST + " " + KEY},
         v::revoked},
        {"listed plainly first, revoked after", HOST, {HOST + " " + KEY + "\n@revoked " + HOST + " " + KEY},
         v::revoked},
        {"revoked for every host", HOST, {HOST + " " + KEY + "\n@revoked * " + KEY}, v::revoked},
        {"revoked under a hashed name", HOST, {"@revoked " + HASHED + " " + KEY + "\n" + HOST + " " + KEY}, v::revoked},
        {"revoked only", HOST, {"@revoked " + HOST + " " + KEY}, v::revoked},
        {"revoked in one file, listed in another", HOST, {HOST + " " + KEY, "@revoked * " + KEY}, v::revoked},
        {"revoked for another host only", HOST, {"@revoked www.example.org " + KEY + "\n" + HOST + " " + KEY},
         v::known},
        {"revoked for all but this host", HOST, {"@revoked *,!" + HOST + " " + KEY + "\n" + HOST + " " + KEY},
         v::known},
        {"another key revoked", HOST, {"@revoked * " + OTHER + "\n" + HOST + " " + KEY}, v::known},
        {"another key revoked, nothing else", HOST, {"@revoked * " + OTHER}, v::unknown},
        // Certificate authorities.
        {"a certificate authority only", HOST, {"@cert-authority *.example.org " + OTHER}, v::authority_only},
        {"a certificate authority for another domain", HOST, {"@cert-authority *.example.net " + OTHER},
         v::unknown},
        {"a certificate authority and this key", HOST, {"@cert-authority * " + OTHER + "\n" + HOST + " " + KEY},
         v::known},
        {"a certificate authority and a changed key", HOST, {"@cert-authority * " + OTHER + "\n" + HOST + " " + OTHER},
         v::changed},
        {"the server's own key as an authority", HOST, {"@cert-authority * " + KEY}, v::authority_only},
        // Lines that are skipped, as ssh skips them.
        {"an unknown marker", HOST, {"@trusted " + HOST + " " + KEY}, v::unknown},
        {"a marker in capitals", HOST, {"@REVOKED " + HOST + " " + KEY + "\n" + HOST + " " + KEY}, v::known},
        {"a marker with nothing after it", HOST, {"@revoked\n" + HOST + " " + KEY}, v::known},
        {"a commented line", HOST, {"#" + HOST + " " + KEY}, v::unknown},
        {"no key after the type", HOST, {HOST + " ssh-ed25519\n"}, v::unknown},
        {"the type of another key", HOST, {HOST + " ssh-rsa " + KEY_BASE64}, v::unknown},
        {"a key that is no base64", HOST, {HOST + " ssh-ed25519 AAAA*AAA"}, v::unknown},
        {"a key with its type only", HOST, {HOST + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5"}, v::unknown},
        {"a key cut short", HOST, {HOST + " " + KEY.substr(0, KEY.size() - 8)}, v::unknown},
        {"a key with bytes after it", HOST, {HOST + " " + KEY + "AAAA"}, v::unknown},
        {"a key whose type length runs past its end", HOST, {HOST + " ssh-ed25519 AAAA/3Nz"}, v::unknown},
        {"a skipped line does not hide the next", HOST, {"@bogus x\n|1|x|y " + KEY + "\n" + HOST + " " + KEY},
         v::known},
    };
    const std::string blob = blob_of(KEY);
    ASSERT_FALSE(blob.empty());
    for (const verdict_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(name_of(check_host_key(c.name, blob, c.files)), name_of(c.verdict));
    }
}

struct server_case {
    const char* what;
    unsigned port;
    std::string alias;
    std::vector<std::string> files;
    host_key_verdict verdict;
};

// The server is looked up as ssh looks it up: under its alias alone, else
// under its name and port, then without the port.
TEST_F(known_hosts, a_server_is_looked_up_by_alias_or_by_name_and_port)
{
    using v = host_key_verdict;
    const std::string bracketed = "[" + HOST + "]:2222";
    const server_case cases[] = {
        {"port 22: the bare name", 22, "", {HOST + " " + KEY}, v::known},
        {"another port: the bracketed name", 2222, "", {bracketed + " " + KEY}, v::known},
        {"another port: the bare name, when nothing names the port", 2222, "", {HOST + " " + KEY}, v::known},
        {"nor under the bare name a changed key", 2222, "", {HOST + " " + OTHER}, v::unknown},
        {"the bare name revoking it", 2222, "", {HOST + " " + KEY + "\n@revoked " + HOST + " " + KEY}, v::revoked},
        {"the port's changed key decides", 2222, "", {bracketed + " " + OTHER + "\n" + HOST + " " + KEY}, v::changed},
        {"the port's key of another type decides", 2222, "", {bracketed + " " + ECDSA + "\n" + HOST + " " + KEY},
         v::other_types},
        {"the port's certificate authority, the bare name's key", 2222, "",
         {"@cert-authority " + bracketed + " " + OTHER + "\n" + HOST + " " + KEY}, v::known},
        {"the port's certificate authority alone", 2222, "", {"@cert-authority " + bracketed + " " + OTHER},
         v::authority_only},
        {"an alias, in any case", 2222, "BBS-Alias", {"bbs-alias " + KEY}, v::known},
        {"an alias: the host's own lines do not count", 22, "bbs-alias", {HOST + " " + KEY}, v::unknown},
        {"an alias: no port is added", 2222, "bbs-alias", {"[bbs-alias]:2222 " + KEY}, v::unknown},
    };
    const std::string blob = blob_of(KEY);
    for (const server_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STREQ(name_of(check_server_key("BBS.example.org", c.port, c.alias, blob, c.files)), name_of(c.verdict));
    }
}

// A string of the SSH wire form: its length, then its bytes.
std::string wire_string(const std::string& bytes)
{
    std::string length(4, '\0');
    for (int i = 0; i < 4; ++i)
        length[i] = static_cast<char>((bytes.size() >> (24 - 8 * i)) & 0xFF);
    return length + bytes;
}

TEST_F(known_hosts, a_host_certificate_is_not_taken_for_its_key)
{
    // Type, nonce, key, then a serial number: 8 bytes, no string.
    const std::string certificate = wire_string("ssh-ed25519-cert-v01@openssh.com") +
                                    wire_string(std::string(32, 'n')) + wire_string(std::string(32, 'k')) +
                                    std::string(7, '\0') + "\x01";
    const char* expected = name_of(host_key_verdict::certificate);
    EXPECT_STREQ(name_of(check_host_key(HOST, certificate, {HOST + " " + KEY})), expected);
    EXPECT_STREQ(name_of(check_host_key(HOST, certificate, {})), expected);
}

// The RSA signature names stand for the RSA type in a line's type field.
// An RSA key's wire form (the sizes of a real one, the bytes made up).
std::string rsa_blob()
{
    return wire_string("ssh-rsa") + wire_string("\x01\x00\x01") + wire_string(std::string(256, 'r'));
}

// `bytes` in base64, by hand: the decoder's inverse.
std::string base64_of(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<unsigned char>(bytes[i + 2]);
        text += digits[(group >> 18) & 63];
        text += digits[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? digits[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? digits[group & 63] : '=';
    }
    return text;
}

TEST_F(known_hosts, an_rsa_key_is_known_under_each_of_its_type_names)
{
    const std::string rsa = rsa_blob();
    const std::string rsa_base64 = base64_of(rsa);
    ASSERT_EQ(base64_decoded(rsa_base64).value_or(""), rsa);
    for (const char* type : {"ssh-rsa", "rsa-sha2-256", "rsa-sha2-512"}) {
        SCOPED_TRACE(type);
        EXPECT_STREQ(name_of(check_host_key(HOST, rsa, {HOST + " " + type + " " + rsa_base64})),
                     name_of(host_key_verdict::known));
    }
    EXPECT_STREQ(name_of(check_host_key(HOST, rsa, {HOST + " ssh-dss " + rsa_base64})),
                 name_of(host_key_verdict::unknown));
}

struct offer_case {
    const char* what;
    std::string alias;
    unsigned port;
    std::string files;
    bool algorithms_chosen;
    std::string offered_first;  // the start of the list; empty: libssh's own order
};

// The host key algorithms offered put those of the key types listed for
// the server first, in the files' order; the others follow.
TEST_F(known_hosts, the_types_listed_for_a_server_are_offered_first)
{
    const std::string RSA = "ssh-rsa " + base64_of(rsa_blob());
    const std::string port_name = "[" + HOST + "]:2222";
    const offer_case cases[] = {
        {"nothing listed", "", 22, "other.example.org " + ECDSA + "\n", false, ""},
        {"one ECDSA key", "", 22, HOST + " " + ECDSA + "\n", false, "ecdsa-sha2-nistp256,ssh-ed25519,"},
        {"ECDSA, then ed25519 and ECDSA again", "", 22,
         HOST + " " + ECDSA + "\n" + HOST + " " + KEY + "\n*.example.org " + ECDSA + "\n", false,
         "ecdsa-sha2-nistp256,ssh-ed25519,ecdsa-sha2-nistp521,"},
        {"an RSA key: its SHA-2 signatures first", "", 22, HOST + " " + RSA + "\n", false,
         "rsa-sha2-512,rsa-sha2-256,ssh-ed25519,"},
        {"a revoked or authority line lists nothing", "", 22,
         "@revoked " + HOST + " " + ECDSA + "\n@cert-authority " + HOST + " " + OTHER + "\n", false, ""},
        {"a negated pattern", "", 22, "*.example.org,!" + HOST + " " + ECDSA + "\n", false, ""},
        {"hashed", "", 22, HASHED + " " + ECDSA + "\n", false, "ecdsa-sha2-nistp256,"},
        {"under the port", "", 2222, port_name + " " + ECDSA + "\n" + HOST + " " + KEY + "\n", false,
         "ecdsa-sha2-nistp256,ssh-ed25519,"},
        {"nothing under the port: the bare name's", "", 2222, HOST + " " + ECDSA + "\n", false,
         "ecdsa-sha2-nistp256,"},
        {"under the alias only", "board", 22, HOST + " " + KEY + "\nboard " + ECDSA + "\n", false,
         "ecdsa-sha2-nistp256,ssh-ed25519,"},
        {"HostKeyAlgorithms in the configuration", "", 22, HOST + " " + ECDSA + "\n", true, ""},
    };
    for (const offer_case& c : cases) {
        SCOPED_TRACE(c.what);
        known_hosts_lookup lookup;
        lookup.host = HOST;
        lookup.port = c.port;
        lookup.alias = c.alias;
        lookup.texts = {c.files};
        lookup.algorithms_chosen = c.algorithms_chosen;
        std::string offered = host_key_algorithms_for(lookup);
        if (c.offered_first.empty()) {
            EXPECT_EQ(offered, "");
            continue;
        }
        EXPECT_TRUE(offered.starts_with(c.offered_first)) << offered;
        EXPECT_EQ(("," + offered + ",").find(",ssh-rsa,"), std::string::npos) << "no SHA-1 signatures";
        // Every plain algorithm is still offered, once.
        for (const char* algorithm : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-512", "rsa-sha2-256"}) {
            std::string listed = "," + offered + ",";
            std::string item = std::string(",") + algorithm + ",";
            EXPECT_NE(listed.find(item), std::string::npos) << algorithm;
            EXPECT_EQ(listed.find(item), listed.rfind(item)) << algorithm;
        }
    }
}

}  // namespace
