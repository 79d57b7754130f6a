// Shared set-up of the fuzz targets: the host's byte stream is the input,
// fed through the scripted stand-in of the platform calls, which reports a
// broken pipe once the input is used up, so every run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "scripted_platform.h"

inline void fuzz_pipe_input(const std::uint8_t* data, std::size_t size)
{
    scripted::reset();
    scripted::set_sleep_scale(0);
    scripted::set_exit_throws(true);
    scripted::add_pipe_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
}

// The same stream, arriving the way a host answers: each piece up to and
// including an answer byte (ENQ, ACK, NAK or CAN) arrives when the client
// reads after the piece before it is used up, so a sender finds only the
// answers that came in one piece with the last one, as on a real line.
inline void fuzz_pipe_answers(const std::uint8_t* data, std::size_t size)
{
    fuzz_pipe_input(nullptr, 0);
    auto rest = std::make_shared<std::string>(reinterpret_cast<const char*>(data), size);
    scripted::set_pipe_feed([rest](const scripted::pipe_feed_view&) {
        std::size_t end = rest->find_first_of(std::string_view("\x05\x06\x15\x18", 4));
        end = end == std::string::npos ? rest->size() : end + 1;
        std::vector<scripted::pipe_item> piece = scripted::byte_items(std::string_view(*rest).substr(0, end));
        rest->erase(0, end);
        return piece;
    });
}
