// The messages on an open pipe: CREATE, READ, WRITE and CLOSE. Requests are
// written as the body after the header; responses are parsed from the whole
// message.
#pragma once

#include <array>
#include <cstdint>

#include "wire_bytes.h"

namespace smb {

using file_id = std::array<std::uint8_t, 16>;

// `name` is the pipe's name in UTF-16LE, without PIPE\.
void write_create(byte_writer& out, byte_view name);
bool parse_create(byte_view message, file_id* id);

// The fixed part of a READ request and of a WRITE request with its data.
inline constexpr std::size_t READ_REQUEST_SIZE = 49;
inline constexpr std::size_t WRITE_REQUEST_FIXED = 48;

void write_read(byte_writer& out, const file_id& id, std::uint32_t length);
// The bytes read, which lie inside `message`.
bool parse_read(byte_view message, byte_view* data);

void write_write(byte_writer& out, const file_id& id, byte_view data);
bool parse_write(byte_view message, std::uint32_t* count);

void write_close(byte_writer& out, const file_id& id);

}  // namespace smb
