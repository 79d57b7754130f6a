#include "smb2_file.h"

#include <algorithm>

#include "smb2_header.h"

namespace smb {

namespace {

// What a pipe's client asks for: read and write its data, attributes and
// extended attributes, read its security, wait on it.
constexpr std::uint32_t PIPE_ACCESS = 0x0012019F;
constexpr std::uint32_t SHARE_READ_WRITE = 0x00000003;
constexpr std::uint32_t IMPERSONATION = 0x00000002;
constexpr std::uint32_t OPEN_EXISTING = 0x00000001;

}  // namespace

void write_create(byte_writer& out, byte_view name)
{
    out.u16(57);
    out.u8(0);  // security flags
    out.u8(0);  // no oplock
    out.u32(IMPERSONATION);
    out.u64(0);  // create flags
    out.u64(0);  // reserved
    out.u32(PIPE_ACCESS);
    out.u32(0);  // file attributes
    out.u32(SHARE_READ_WRITE);
    out.u32(OPEN_EXISTING);
    out.u32(0);  // create options
    out.u16(static_cast<std::uint16_t>(HEADER_SIZE + 56));
    out.u16(static_cast<std::uint16_t>(name.size()));
    out.u32(0);  // no create contexts
    out.u32(0);
    out.put(name);
    if (name.empty())
        out.u8(0);  // the buffer is never empty
}

bool parse_create(byte_view message, file_id* id)
{
    byte_reader in(message);
    in.seek(HEADER_SIZE);
    std::uint16_t structure_size = in.u16();
    in.skip(62);  // oplock, flags, action, times, sizes, attributes
    byte_view found = in.take(16);
    if (!in.ok() || structure_size != 89)
        return false;
    std::copy(found.begin(), found.end(), id->begin());
    return true;
}

void write_read(byte_writer& out, const file_id& id, std::uint32_t length)
{
    out.u16(49);
    out.u8(0x50);  // where the data should go in the response
    out.u8(0);     // flags
    out.u32(length);
    out.u64(0);  // offset
    out.put(id);
    out.u32(0);  // minimum count
    out.u32(0);  // channel
    out.u32(0);  // remaining
    out.u16(0);  // no channel information
    out.u16(0);
    out.u8(0);
}

bool parse_read(byte_view message, byte_view* data)
{
    byte_reader in(message);
    in.seek(HEADER_SIZE);
    std::uint16_t structure_size = in.u16();
    std::uint8_t data_offset = in.u8();
    in.skip(1);
    std::uint32_t data_length = in.u32();
    if (!in.ok() || structure_size != 17)
        return false;
    *data = {};
    return data_length == 0 || slice(message, data_offset, data_length, data);
}

void write_write(byte_writer& out, const file_id& id, byte_view data)
{
    out.u16(49);
    out.u16(static_cast<std::uint16_t>(HEADER_SIZE + WRITE_REQUEST_FIXED));
    out.u32(static_cast<std::uint32_t>(data.size()));
    out.u64(0);  // offset
    out.put(id);
    out.u32(0);  // channel
    out.u32(0);  // remaining
    out.u16(0);  // no channel information
    out.u16(0);
    out.u32(0);  // flags
    out.put(data);
    if (data.empty())
        out.u8(0);
}

bool parse_write(byte_view message, std::uint32_t* count)
{
    byte_reader in(message);
    in.seek(HEADER_SIZE);
    std::uint16_t structure_size = in.u16();
    in.skip(2);
    *count = in.u32();
    return in.ok() && structure_size == 17;
}

void write_close(byte_writer& out, const file_id& id)
{
    out.u16(24);
    out.u16(0);  // flags
    out.u32(0);
    out.put(id);
}

}  // namespace smb
