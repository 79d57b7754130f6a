#include "smb2_setup.h"

#include <algorithm>

#include "smb2_header.h"

namespace smb {

namespace {

constexpr std::uint16_t CONTEXT_PREAUTH = 0x0001;
constexpr std::uint16_t CONTEXT_ENCRYPTION = 0x0002;

// Writes one negotiate context; `data` is filled by the caller's function.
template <typename Fill>
void write_context(byte_writer& out, std::uint16_t type, Fill fill)
{
    out.align(8);
    out.u16(type);
    std::size_t length_at = out.size();
    out.u16(0);
    out.u32(0);
    std::size_t start = out.size();
    fill();
    out.patch_u16(length_at, static_cast<std::uint16_t>(out.size() - start));
}

bool parse_contexts(byte_view message, std::size_t offset, std::uint16_t count, negotiate_response* response)
{
    bool had_hash = false;
    for (std::uint16_t i = 0; i < count; ++i) {
        if (i != 0)
            offset = (offset + 7) & ~static_cast<std::size_t>(7);  // each context starts 8-aligned
        byte_reader in(message);
        in.seek(offset);
        std::uint16_t type = in.u16();
        std::uint16_t length = in.u16();
        in.skip(4);
        byte_view data = in.take(length);
        if (!in.ok())
            return false;
        byte_reader fields(data);
        if (type == CONTEXT_PREAUTH) {
            std::uint16_t hashes = fields.u16();
            fields.skip(2);  // the salt's length; the salt is not needed
            std::uint16_t hash = fields.u16();
            if (!fields.ok() || hashes != 1 || had_hash)
                return false;
            had_hash = true;
            response->preauth_hash = hash;
        } else if (type == CONTEXT_ENCRYPTION) {
            std::uint16_t ciphers = fields.u16();
            std::uint16_t cipher = fields.u16();
            if (!fields.ok() || ciphers != 1 || response->cipher != 0)
                return false;
            response->cipher = cipher;
        }
        offset = in.offset();
    }
    return had_hash;
}

}  // namespace

void write_negotiate(byte_writer& out, const negotiate_request& request)
{
    bool with_contexts = false;
    for (std::uint16_t dialect : request.dialects)
        with_contexts = with_contexts || dialect == DIALECT_311;
    out.u16(36);
    out.u16(static_cast<std::uint16_t>(request.dialects.size()));
    out.u16(request.security_mode);
    out.u16(0);
    out.u32(request.capabilities);
    out.put(request.client_guid);
    std::size_t context_fields = out.size();
    out.u64(0);  // the contexts' offset and count, or a start time of 0
    for (std::uint16_t dialect : request.dialects)
        out.u16(dialect);
    if (!with_contexts)
        return;
    out.align(8);
    out.patch_u32(context_fields, static_cast<std::uint32_t>(out.size()));
    std::uint16_t contexts = 1;
    write_context(out, CONTEXT_PREAUTH, [&] {
        out.u16(1);
        out.u16(static_cast<std::uint16_t>(request.salt.size()));
        out.u16(HASH_SHA512);
        out.put(request.salt);
    });
    if (!request.ciphers.empty()) {
        ++contexts;
        write_context(out, CONTEXT_ENCRYPTION, [&] {
            out.u16(static_cast<std::uint16_t>(request.ciphers.size()));
            for (std::uint16_t cipher : request.ciphers)
                out.u16(cipher);
        });
    }
    out.patch_u16(context_fields + 4, contexts);
}

bool parse_negotiate(byte_view message, negotiate_response* response)
{
    byte_reader in(message);
    in.seek(HEADER_SIZE);
    std::uint16_t structure_size = in.u16();
    response->security_mode = in.u16();
    response->dialect = in.u16();
    std::uint16_t context_count = in.u16();
    byte_view guid = in.take(16);
    response->capabilities = in.u32();
    response->max_transact = in.u32();
    response->max_read = in.u32();
    response->max_write = in.u32();
    in.skip(16);  // the server's times
    std::uint16_t security_offset = in.u16();
    std::uint16_t security_length = in.u16();
    std::uint32_t context_offset = in.u32();
    if (!in.ok() || structure_size != 65)
        return false;
    std::copy(guid.begin(), guid.end(), response->server_guid.begin());
    response->security_buffer = {};
    if (security_length != 0 && !slice(message, security_offset, security_length, &response->security_buffer))
        return false;
    response->preauth_hash = 0;
    response->cipher = 0;
    if (response->dialect != DIALECT_311)
        return true;
    return parse_contexts(message, context_offset, context_count, response);
}

void write_session_setup(byte_writer& out, std::uint8_t security_mode, byte_view token)
{
    out.u16(25);
    out.u8(0);  // not binding another session
    out.u8(security_mode);
    out.u32(0);  // capabilities
    out.u32(0);  // channel
    out.u16(static_cast<std::uint16_t>(HEADER_SIZE + 24));
    out.u16(static_cast<std::uint16_t>(token.size()));
    out.u64(0);  // no previous session
    out.put(token);
}

bool parse_session_setup(byte_view message, session_setup_response* response)
{
    byte_reader in(message);
    in.seek(HEADER_SIZE);
    std::uint16_t structure_size = in.u16();
    response->session_flags = in.u16();
    std::uint16_t token_offset = in.u16();
    std::uint16_t token_length = in.u16();
    if (!in.ok() || structure_size != 9)
        return false;
    response->token = {};
    return token_length == 0 || slice(message, token_offset, token_length, &response->token);
}

void write_tree_connect(byte_writer& out, byte_view path)
{
    out.u16(9);
    out.u16(0);  // flags
    out.u16(static_cast<std::uint16_t>(HEADER_SIZE + 8));
    out.u16(static_cast<std::uint16_t>(path.size()));
    out.put(path);
}

bool parse_tree_connect(byte_view message, tree_connect_response* response)
{
    byte_reader in(message);
    in.seek(HEADER_SIZE);
    std::uint16_t structure_size = in.u16();
    response->share_type = in.u8();
    in.skip(1);
    response->share_flags = in.u32();
    response->capabilities = in.u32();
    in.skip(4);  // maximal access
    return in.ok() && structure_size == 16;
}

}  // namespace smb
