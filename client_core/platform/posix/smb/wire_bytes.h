// Little-endian fields in and out of byte buffers. Every byte that comes
// from a server is read through byte_reader: a read past the end of what it
// was given yields zeros and marks the reader failed, so a parser checks
// ok() once at the end instead of before every field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace smb {

using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

class byte_reader {
public:
    explicit byte_reader(byte_view data) : data_(data) {}

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // The next `count` bytes; empty (and failed) when fewer are left.
    byte_view take(std::size_t count);
    void skip(std::size_t count) { take(count); }
    // Moves to `offset` from the start; failed when it lies past the end.
    void seek(std::size_t offset);

    std::size_t offset() const { return at_; }
    std::size_t left() const { return data_.size() - at_; }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }

private:
    byte_view data_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The `length` bytes at `offset` of `data` in *part; false when any of them
// lies outside it.
bool slice(byte_view data, std::size_t offset, std::size_t length, byte_view* part);

// Appends fields to a buffer; patches fields written earlier. Offsets and
// sizes count from where the buffer ended when the writer was made, so a
// message may be written behind bytes of its own (a frame's length).
class byte_writer {
public:
    explicit byte_writer(bytes& out) : out_(out), base_(out.size()) {}

    void u8(std::uint8_t value) { out_.push_back(value); }
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    void put(byte_view part) { out_.insert(out_.end(), part.begin(), part.end()); }
    void zeros(std::size_t count) { out_.insert(out_.end(), count, 0); }
    // Zeros up to the next multiple of `unit`.
    void align(std::size_t unit);
    void patch_u16(std::size_t at, std::uint16_t value);
    void patch_u32(std::size_t at, std::uint32_t value);

    std::size_t size() const { return out_.size() - base_; }

private:
    bytes& out_;
    std::size_t base_;
};

std::uint16_t load_u16(const std::uint8_t* at);
std::uint32_t load_u32(const std::uint8_t* at);
std::uint64_t load_u64(const std::uint8_t* at);
void store_u16(std::uint8_t* at, std::uint16_t value);
void store_u32(std::uint8_t* at, std::uint32_t value);
void store_u64(std::uint8_t* at, std::uint64_t value);
void store_be32(std::uint8_t* at, std::uint32_t value);

inline byte_view view_of(std::string_view text)
{
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace smb
