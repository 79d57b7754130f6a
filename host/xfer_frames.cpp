#include "host/xfer_frames.h"

#include <stdexcept>

namespace tarvik_host {

uint8_t frame_checksum(std::string_view payload)
{
    return frame_checksum(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

uint8_t frame_checksum(const uint8_t* payload, std::size_t length)
{
    unsigned sum = 0;
    for (std::size_t i = 0; i < length; ++i)
        sum += payload[i];
    return static_cast<uint8_t>(sum & 0xFF);
}

std::string encode_frame(const raw_frame& frame)
{
    if (!frame.length && frame.payload.size() > 0xFFFF)
        throw std::invalid_argument("frame payload longer than 65535 bytes");
    uint16_t length = frame.length.value_or(static_cast<uint16_t>(frame.payload.size()));
    std::string bytes;
    bytes.reserve(frame.payload.size() + 4);
    bytes += static_cast<char>(frame.type);
    bytes += static_cast<char>(length & 0xFF);
    bytes += static_cast<char>(length >> 8);
    bytes += frame.payload;
    bytes += static_cast<char>(frame.checksum.value_or(frame_checksum(frame.payload)));
    return bytes;
}

std::string encode_frame(uint8_t type, std::string_view payload)
{
    return encode_frame(raw_frame{type, std::nullopt, std::string(payload), std::nullopt});
}

std::size_t finish_frame(uint8_t* frame, uint8_t type, std::size_t length)
{
    frame[0] = type;
    frame[1] = static_cast<uint8_t>(length & 0xFF);
    frame[2] = static_cast<uint8_t>(length >> 8);
    frame[frame_header_size + length] = frame_checksum(frame + frame_header_size, length);
    return frame_header_size + length + 1;
}

std::string to_string(const frame_id& id)
{
    switch (id.kind) {
    case frame_kind::enq: return "ENQ";
    case frame_kind::header: return "header";
    case frame_kind::data: return "data frame " + std::to_string(id.number);
    case frame_kind::end: return "end frame";
    }
    return "?";
}

std::optional<uint64_t> parse_size_text(std::string_view text)
{
    if (text.empty() || text.size() > 19)
        return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

}  // namespace tarvik_host
