#include "ntlm_messages.h"

#include <algorithm>

namespace smb {

namespace {

constexpr std::uint8_t SIGNATURE[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint32_t TYPE_NEGOTIATE = 1;
constexpr std::uint32_t TYPE_CHALLENGE = 2;
constexpr std::uint32_t TYPE_AUTHENTICATE = 3;
// Windows 10's version, and the NTLM revision of this exchange.
constexpr std::uint8_t VERSION[8] = {10, 0, 0, 0, 0, 0, 0, 0x0F};

constexpr std::size_t NEGOTIATE_SIZE = 40;
constexpr std::size_t AUTHENTICATE_FIXED = 88;

// A (length, length, offset) field of a message.
void write_field(byte_writer& out, std::size_t length, std::size_t offset)
{
    out.u16(static_cast<std::uint16_t>(length));
    out.u16(static_cast<std::uint16_t>(length));
    out.u32(static_cast<std::uint32_t>(offset));
}

bool read_field(byte_reader& in, byte_view message, byte_view* value)
{
    std::uint16_t length = in.u16();
    in.skip(2);
    std::uint32_t offset = in.u32();
    *value = {};
    return in.ok() && (length == 0 || slice(message, offset, length, value));
}

}  // namespace

bytes ntlm_negotiate_message(std::uint32_t flags)
{
    bytes out;
    byte_writer writer(out);
    writer.put(SIGNATURE);
    writer.u32(TYPE_NEGOTIATE);
    writer.u32(flags);
    write_field(writer, 0, NEGOTIATE_SIZE);  // no domain
    write_field(writer, 0, NEGOTIATE_SIZE);  // no workstation
    writer.put(VERSION);
    return out;
}

bool av_pairs_well_formed(byte_view pairs)
{
    byte_reader in(pairs);
    for (;;) {
        std::uint16_t id = in.u16();
        std::uint16_t length = in.u16();
        in.skip(length);
        if (!in.ok())
            return false;
        if (id == AV_END)
            return length == 0;
        if ((id == AV_FLAGS && length != 4) || (id == AV_TIMESTAMP && length != 8))
            return false;
    }
}

bool find_av_pair(byte_view pairs, std::uint16_t id, byte_view* value)
{
    byte_reader in(pairs);
    for (;;) {
        std::uint16_t found = in.u16();
        std::uint16_t length = in.u16();
        byte_view data = in.take(length);
        if (!in.ok() || found == AV_END)
            return false;
        if (found == id) {
            *value = data;
            return true;
        }
    }
}

bool parse_ntlm_challenge(byte_view message, ntlm_challenge* challenge)
{
    byte_reader in(message);
    byte_view signature = in.take(8);
    std::uint32_t type = in.u32();
    byte_view target_name;
    bool fields_inside = read_field(in, message, &target_name);
    challenge->flags = in.u32();
    byte_view server_challenge = in.take(8);
    in.skip(8);
    byte_view target_info;
    fields_inside = read_field(in, message, &target_info) && fields_inside;
    if (!in.ok() || !fields_inside || type != TYPE_CHALLENGE ||
        !std::equal(signature.begin(), signature.end(), SIGNATURE))
        return false;
    std::copy(server_challenge.begin(), server_challenge.end(), challenge->server_challenge.begin());
    if ((challenge->flags & NTLM_TARGET_INFO) == 0)
        target_info = {};
    if (!target_info.empty() && !av_pairs_well_formed(target_info))
        return false;
    // What follows the end pair belongs to no pair.
    std::size_t used = 0;
    byte_reader pairs(target_info);
    while (!target_info.empty()) {
        std::uint16_t id = pairs.u16();
        pairs.skip(pairs.u16());
        used = pairs.offset();
        if (id == AV_END)
            break;
    }
    challenge->target_info = target_info.first(used);
    return true;
}

bytes ntlm_authenticate_message(const ntlm_authenticate& fields)
{
    bytes out;
    byte_writer writer(out);
    writer.put(SIGNATURE);
    writer.u32(TYPE_AUTHENTICATE);
    std::size_t offset = AUTHENTICATE_FIXED;
    auto place = [&](byte_view part) {
        write_field(writer, part.size(), offset);
        offset += part.size();
    };
    // The payload follows in the order of these fields.
    place(fields.lm_response);
    place(fields.nt_response);
    place(fields.domain);
    place(fields.user);
    place(fields.workstation);
    place(fields.encrypted_session_key);
    writer.u32(fields.flags);
    writer.put(VERSION);
    writer.zeros(16);  // the MIC, filled in once the message is complete
    for (byte_view part : {fields.lm_response, fields.nt_response, fields.domain, fields.user, fields.workstation,
                           fields.encrypted_session_key})
        writer.put(part);
    return out;
}

}  // namespace smb
