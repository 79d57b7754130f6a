#include "bytes.h"

#include <algorithm>
#include <cstdio>

namespace test_support {

std::string pattern_bytes(std::size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    unsigned state = seed;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::string every_byte_value(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

std::string numbered_lines(std::size_t size)
{
    std::string text;
    text.reserve(size + 16);
    for (unsigned line = 0; text.size() < size; ++line) {
        char numbered[32];
        std::snprintf(numbered, sizeof numbered, "line %07u\n", line);
        text += numbered;
    }
    text.resize(size);
    return text;
}

testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return testing::AssertionSuccess();
    auto apart = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    return testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                       << " were expected; first difference at offset "
                                       << (apart.first - actual.begin());
}

}  // namespace test_support
