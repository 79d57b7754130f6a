#include "known_hosts.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "host_patterns.h"
#include "nettle_loader.h"

namespace {

constexpr std::string_view HASH_MAGIC = "|1|";
constexpr std::string_view CERTIFICATE_SUFFIX = "-cert-v01@openssh.com";

enum class marker { none, revoked, authority };

struct host_line {
    marker mark = marker::none;
    std::string_view hosts;
    std::string blob;  // the key, decoded
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

void skip_blanks(std::string_view* text)
{
    std::size_t start = 0;
    while (start < text->size() && is_blank((*text)[start]))
        ++start;
    text->remove_prefix(start);
}

// The next blank-separated field of `text`, taken off it with the blanks
// after it.
std::string_view next_field(std::string_view* text)
{
    std::size_t end = 0;
    while (end < text->size() && !is_blank((*text)[end]))
        ++end;
    std::string_view field = text->substr(0, end);
    text->remove_prefix(end);
    skip_blanks(text);
    return field;
}

// |1|salt|hash: HMAC-SHA1 of the name keyed with the salt. Nothing when
// the field is no such hash.
std::optional<bool> hashed_field_names(std::string_view field, std::string_view name)
{
    if (!field.starts_with(HASH_MAGIC))
        return std::nullopt;
    field.remove_prefix(HASH_MAGIC.size());
    std::size_t bar = field.find('|');
    if (bar == std::string_view::npos)
        return std::nullopt;
    std::optional<std::string> salt = base64_decoded(field.substr(0, bar));
    std::optional<std::string> hash = base64_decoded(field.substr(bar + 1));
    if (!salt || !hash || salt->size() != SHA1_DIGEST_SIZE || hash->size() != SHA1_DIGEST_SIZE)
        return std::nullopt;
    hmac_sha1_ctx context{};
    nettle.hmac_sha1_set_key(&context, salt->size(), reinterpret_cast<const uint8_t*>(salt->data()));
    nettle.hmac_sha1_update(&context, name.size(), reinterpret_cast<const uint8_t*>(name.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    nettle.hmac_sha1_digest(&context, sizeof digest, digest);
    return std::memcmp(digest, hash->data(), sizeof digest) == 0;
}

// A length-prefixed string at the start of `*blob`, taken off it; nothing
// when the length runs past the end.
std::optional<std::string_view> next_string(std::string_view* blob)
{
    if (blob->size() < 4)
        return std::nullopt;
    auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>((*blob)[i])); };
    uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
    if (length > blob->size() - 4)
        return std::nullopt;
    std::string_view text = blob->substr(4, length);
    blob->remove_prefix(4 + length);
    return text;
}

// The type a key's wire form starts with; empty when it has none.
std::string_view type_in_blob(std::string_view blob)
{
    return next_string(&blob).value_or(std::string_view{});
}

// The type of a key read from a line; empty when the blob is no plain key:
// every one is its type and then one string or more filling it exactly
// (an ed25519 key one of 32 bytes).
std::string_view type_of_plain_key(std::string_view blob)
{
    std::optional<std::string_view> type = next_string(&blob);
    if (!type || type->empty() || blob.empty())
        return {};
    std::size_t fields = 0;
    std::size_t first_size = 0;
    while (!blob.empty()) {
        std::optional<std::string_view> field = next_string(&blob);
        if (!field)
            return {};
        if (fields++ == 0)
            first_size = field->size();
    }
    if (*type == "ssh-ed25519" && (fields != 1 || first_size != 32))
        return {};
    return *type;
}

// The RSA signature names stand for the RSA key type, as in the type field
// of a line.
std::string_view key_type_named(std::string_view type)
{
    if (type == "rsa-sha2-256" || type == "rsa-sha2-512")
        return "ssh-rsa";
    if (type == "rsa-sha2-256-cert-v01@openssh.com" || type == "rsa-sha2-512-cert-v01@openssh.com")
        return "ssh-rsa-cert-v01@openssh.com";
    return type;
}

// One line, or nothing for a blank line, a comment or a line that cannot
// be read: an unknown marker, a field missing, a key that is no base64 or
// whose type is not the type field's.
std::optional<host_line> parse_line(std::string_view text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    skip_blanks(&text);
    if (text.empty() || text.front() == '#')
        return std::nullopt;
    host_line line;
    if (text.front() == '@') {
        std::string_view word = next_field(&text);
        if (word == "@revoked")
            line.mark = marker::revoked;
        else if (word == "@cert-authority")
            line.mark = marker::authority;
        else
            return std::nullopt;
    }
    line.hosts = next_field(&text);
    std::string_view type = next_field(&text);
    std::string_view key = next_field(&text);
    if (line.hosts.empty() || type.empty() || key.empty())
        return std::nullopt;
    std::optional<std::string> blob = base64_decoded(key);
    std::string_view blob_type = blob ? type_of_plain_key(*blob) : std::string_view{};
    if (blob_type.empty() || blob_type != key_type_named(type))
        return std::nullopt;
    line.blob = std::move(*blob);
    return line;
}

}  // namespace

std::string known_hosts_name(std::string_view host, unsigned port)
{
    std::string name = lowercase(host);
    if (port == 22)
        return name;
    return "[" + name + "]:" + std::to_string(port);
}

bool hosts_field_names(std::string_view field, std::string_view name)
{
    if (!field.empty() && field.front() == '|')
        return hashed_field_names(field, name).value_or(false);
    return matches_list(name, field, true);
}

namespace {

// Calls `each` with every line of the files that names the host known as
// `name`, in the files' order.
template <typename Each>
void for_lines_naming(std::string_view name, const std::vector<std::string>& texts, Each each)
{
    for (const std::string& text : texts) {
        std::string_view rest = text;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view one = rest.substr(0, end);
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            std::optional<host_line> line = parse_line(one);
            if (line && hosts_field_names(line->hosts, name))
                each(*line);
        }
    }
}

}  // namespace

host_key_verdict check_host_key(std::string_view name, std::string_view blob, const std::vector<std::string>& texts)
{
    std::string_view type = type_in_blob(blob);
    if (type.ends_with(CERTIFICATE_SUFFIX))
        return host_key_verdict::certificate;
    bool known = false;
    bool revoked = false;
    bool same_type = false;
    bool other_type = false;
    bool authority = false;
    for_lines_naming(name, texts, [&](const host_line& line) {
        bool same_key = line.blob == blob;
        switch (line.mark) {
        case marker::revoked:
            revoked = revoked || same_key;
            break;
        case marker::authority:
            authority = true;
            break;
        case marker::none:
            known = known || same_key;
            if (!same_key && type_in_blob(line.blob) == type)
                same_type = true;
            else if (!same_key)
                other_type = true;
            break;
        }
    });
    if (revoked)
        return host_key_verdict::revoked;
    if (known)
        return host_key_verdict::known;
    if (same_type)
        return host_key_verdict::changed;
    if (other_type)
        return host_key_verdict::other_types;
    if (authority)
        return host_key_verdict::authority_only;
    return host_key_verdict::unknown;
}

host_key_verdict check_server_key(std::string_view host, unsigned port, std::string_view alias, std::string_view blob,
                                  const std::vector<std::string>& texts)
{
    if (!alias.empty())
        return check_host_key(known_hosts_name(alias, 22), blob, texts);
    host_key_verdict verdict = check_host_key(known_hosts_name(host, port), blob, texts);
    if (port == 22 || (verdict != host_key_verdict::unknown && verdict != host_key_verdict::authority_only))
        return verdict;
    host_key_verdict bare = check_host_key(known_hosts_name(host, 22), blob, texts);
    return bare == host_key_verdict::known || bare == host_key_verdict::revoked ? bare : verdict;
}

std::vector<std::string> key_types_listed(std::string_view name, const std::vector<std::string>& texts)
{
    std::vector<std::string> types;
    for_lines_naming(name, texts, [&](const host_line& line) {
        std::string type(type_in_blob(line.blob));
        if (line.mark == marker::none && std::find(types.begin(), types.end(), type) == types.end())
            types.push_back(std::move(type));
    });
    return types;
}

std::vector<std::string> server_key_types(std::string_view host, unsigned port, std::string_view alias,
                                          const std::vector<std::string>& texts)
{
    if (!alias.empty())
        return key_types_listed(known_hosts_name(alias, 22), texts);
    std::vector<std::string> types = key_types_listed(known_hosts_name(host, port), texts);
    if (types.empty() && port != 22)
        types = key_types_listed(known_hosts_name(host, 22), texts);
    return types;
}

std::optional<std::string> base64_decoded(std::string_view text)
{
    std::string bytes(BASE64_DECODE_LENGTH(text.size()), '\0');
    base64_decode_ctx context{};
    nettle.base64_decode_init(&context);
    std::size_t length = bytes.size();
    if (nettle.base64_decode_update(&context, &length, reinterpret_cast<uint8_t*>(bytes.data()), text.size(),
                                    text.data()) != 1 ||
        nettle.base64_decode_final(&context) != 1)
        return std::nullopt;
    bytes.resize(length);
    return bytes;
}
