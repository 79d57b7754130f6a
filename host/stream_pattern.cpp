#include "host/stream_pattern.h"

#include <string_view>

namespace tarvik_host {

namespace {
constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr uint64_t line_length = 80;  // 78 characters, CR, LF
}  // namespace

std::string stream_pattern(uint64_t offset, size_t count)
{
    std::string bytes;
    bytes.reserve(count);
    for (uint64_t at = offset; at < offset + count; ++at) {
        uint64_t line = at / line_length;
        uint64_t column = at % line_length;
        if (column == line_length - 2)
            bytes += '\r';
        else if (column == line_length - 1)
            bytes += '\n';
        else
            bytes += alphabet[(line + column) % alphabet.size()];
    }
    return bytes;
}

}  // namespace tarvik_host
