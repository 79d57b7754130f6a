// The bytes of the transfer protocol: host commands, control bytes, frames
// (type, 16-bit little-endian length, payload, 8-bit sum of the payload).
// The frame format is written here once for the host side: the host
// library and the benchmarks use it. The client (client_core/xfer_frame.h)
// and the tests' raw client (tests/host/test_client.h) have their own on
// purpose, so that each side is checked by code that shares nothing with
// it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol_bytes.h"

namespace tarvik_host {

// The host's names for the bytes of protocol_bytes.h.
namespace wire {
inline constexpr uint8_t leadin = protocol::HOST_LEADIN;
inline constexpr uint8_t cmd_key = protocol::HOST_CMD_KEY;
inline constexpr uint8_t cmd_receive = protocol::HOST_CMD_RECEIVE;  // the client receives a file
inline constexpr uint8_t cmd_send = protocol::HOST_CMD_SEND;        // the client sends a file
inline constexpr uint8_t form_feed = protocol::FORM_FEED;

inline constexpr uint8_t soh = protocol::SOH;
inline constexpr uint8_t stx = protocol::STX;
inline constexpr uint8_t etx = protocol::ETX;
inline constexpr uint8_t enq = protocol::ENQ;
inline constexpr uint8_t ack = protocol::ACK;
inline constexpr uint8_t nak = protocol::NAK;
inline constexpr uint8_t can = protocol::CAN;
}  // namespace wire

uint8_t frame_checksum(std::string_view payload);
uint8_t frame_checksum(const uint8_t* payload, std::size_t length);

// A frame as it goes on the wire. Each field may be given other than the
// payload implies, to send broken frames.
struct raw_frame {
    uint8_t type = wire::stx;
    std::optional<uint16_t> length;   // default: the payload's size
    std::string payload;              // the bytes actually sent
    std::optional<uint8_t> checksum;  // default: the payload's sum
};
std::string encode_frame(const raw_frame& frame);
std::string encode_frame(uint8_t type, std::string_view payload);

// The same layout in a buffer of the caller's (the benchmarks): the payload
// is at frame + frame_header_size already, and finish_frame writes the type
// and the length before it and the checksum after it. Returns the frame's
// whole length.
inline constexpr std::size_t frame_header_size = 3;  // type, length low byte, high byte
std::size_t finish_frame(uint8_t* frame, uint8_t type, std::size_t length);

// The payload length that a frame's two length bytes give.
constexpr std::size_t frame_length(uint8_t low, uint8_t high)
{
    return static_cast<std::size_t>(low | (high << 8));
}

// Where in an exchange something happens. Data frames count from 1; `enq`
// is the ENQ that opens a pull (not a frame, but a place for faults).
enum class frame_kind { enq, header, data, end };

struct frame_id {
    frame_kind kind = frame_kind::header;
    unsigned number = 0;  // data frames only
    auto operator<=>(const frame_id&) const = default;
};

inline constexpr frame_id enq_point{frame_kind::enq, 0};
inline constexpr frame_id header_frame{frame_kind::header, 0};
inline constexpr frame_id end_frame{frame_kind::end, 0};
constexpr frame_id data_frame(unsigned number) { return {frame_kind::data, number}; }

std::string to_string(const frame_id& id);

// The size text of an end frame: decimal digits, nothing else. Anything
// else gives nothing.
std::optional<uint64_t> parse_size_text(std::string_view text);

}  // namespace tarvik_host
