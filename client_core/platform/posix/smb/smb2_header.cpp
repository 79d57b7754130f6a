#include "smb2_header.h"

#include <algorithm>

namespace smb {

namespace {

constexpr std::uint8_t PROTOCOL_ID[4] = {0xFE, 'S', 'M', 'B'};
constexpr std::uint16_t HEADER_STRUCTURE_SIZE = 64;

}  // namespace

void write_header(byte_writer& out, const header& fields)
{
    out.put(PROTOCOL_ID);
    out.u16(HEADER_STRUCTURE_SIZE);
    out.u16(fields.credit_charge);
    out.u32(fields.status);
    out.u16(fields.command);
    out.u16(fields.credits);
    out.u32(fields.flags);
    out.u32(fields.next_command);
    out.u64(fields.message_id);
    if ((fields.flags & FLAG_ASYNC) != 0) {
        out.u64(fields.async_id);
    } else {
        out.u32(0);  // reserved
        out.u32(fields.tree_id);
    }
    out.u64(fields.session_id);
    out.put(fields.signature);
}

bool read_header(byte_view message, header* fields)
{
    byte_reader in(message);
    byte_view protocol = in.take(4);
    std::uint16_t structure_size = in.u16();
    fields->credit_charge = in.u16();
    fields->status = in.u32();
    fields->command = in.u16();
    fields->credits = in.u16();
    fields->flags = in.u32();
    fields->next_command = in.u32();
    fields->message_id = in.u64();
    if ((fields->flags & FLAG_ASYNC) != 0) {
        fields->async_id = in.u64();
        fields->tree_id = 0;
    } else {
        fields->async_id = 0;
        in.skip(4);
        fields->tree_id = in.u32();
    }
    fields->session_id = in.u64();
    byte_view signature = in.take(SIGNATURE_SIZE);
    if (!in.ok() || structure_size != HEADER_STRUCTURE_SIZE ||
        !std::equal(protocol.begin(), protocol.end(), PROTOCOL_ID))
        return false;
    std::copy(signature.begin(), signature.end(), fields->signature.begin());
    return true;
}

}  // namespace smb
