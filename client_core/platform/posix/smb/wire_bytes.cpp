#include "wire_bytes.h"

namespace smb {

std::uint16_t load_u16(const std::uint8_t* at)
{
    return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* at)
{
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t load_u64(const std::uint8_t* at)
{
    return static_cast<std::uint64_t>(load_u32(at)) | (static_cast<std::uint64_t>(load_u32(at + 4)) << 32);
}

void store_u16(std::uint8_t* at, std::uint16_t value)
{
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void store_u32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void store_u64(std::uint8_t* at, std::uint64_t value)
{
    store_u32(at, static_cast<std::uint32_t>(value));
    store_u32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

void store_be32(std::uint8_t* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

byte_view byte_reader::take(std::size_t count)
{
    if (!ok_ || count > left()) {
        ok_ = false;
        return {};
    }
    byte_view part = data_.subspan(at_, count);
    at_ += count;
    return part;
}

std::uint8_t byte_reader::u8()
{
    byte_view part = take(1);
    return part.empty() ? 0 : part[0];
}

std::uint16_t byte_reader::u16()
{
    byte_view part = take(2);
    return part.empty() ? 0 : load_u16(part.data());
}

std::uint32_t byte_reader::u32()
{
    byte_view part = take(4);
    return part.empty() ? 0 : load_u32(part.data());
}

std::uint64_t byte_reader::u64()
{
    byte_view part = take(8);
    return part.empty() ? 0 : load_u64(part.data());
}

void byte_reader::seek(std::size_t offset)
{
    if (offset > data_.size())
        ok_ = false;
    else
        at_ = offset;
}

bool slice(byte_view data, std::size_t offset, std::size_t length, byte_view* part)
{
    if (offset > data.size() || length > data.size() - offset)
        return false;
    *part = data.subspan(offset, length);
    return true;
}

void byte_writer::u16(std::uint16_t value)
{
    std::uint8_t field[2];
    store_u16(field, value);
    out_.insert(out_.end(), field, field + 2);
}

void byte_writer::u32(std::uint32_t value)
{
    std::uint8_t field[4];
    store_u32(field, value);
    out_.insert(out_.end(), field, field + 4);
}

void byte_writer::u64(std::uint64_t value)
{
    std::uint8_t field[8];
    store_u64(field, value);
    out_.insert(out_.end(), field, field + 8);
}

void byte_writer::align(std::size_t unit)
{
    while (size() % unit != 0)
        out_.push_back(0);
}

void byte_writer::patch_u16(std::size_t at, std::uint16_t value)
{
    store_u16(out_.data() + base_ + at, value);
}

void byte_writer::patch_u32(std::size_t at, std::uint32_t value)
{
    store_u32(out_.data() + base_ + at, value);
}

}  // namespace smb
