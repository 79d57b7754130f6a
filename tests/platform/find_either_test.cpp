// The search for the first of two byte values that the relays' look at what
// has arrived makes, in both of its forms, against a plain loop: at every
// place near the edges of its blocks and windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bytes.h"
#include "find_either.h"

namespace {

constexpr unsigned char LEADIN = 0xFF;
constexpr unsigned char FORM_FEED = 0x0C;

std::size_t plain_find(const std::string& bytes, unsigned char one, unsigned char other)
{
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        auto b = static_cast<unsigned char>(bytes[at]);
        if (b == one || b == other)
            return at;
    }
    return bytes.size();
}

// Bytes of every value but the two.
std::string plain_bytes(std::size_t size)
{
    std::string bytes = test_support::every_byte_value(size);
    for (char& b : bytes) {
        if (static_cast<unsigned char>(b) == LEADIN || static_cast<unsigned char>(b) == FORM_FEED)
            b = 'x';
    }
    return bytes;
}

using finder = std::size_t (*)(const unsigned char*, std::size_t, unsigned char, unsigned char);

void expect_found_as_plain(finder find, const std::string& bytes, const std::string& what)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    ASSERT_EQ(find(data, bytes.size(), LEADIN, FORM_FEED), plain_find(bytes, LEADIN, FORM_FEED)) << what;
    ASSERT_EQ(find(data, bytes.size(), FORM_FEED, LEADIN), plain_find(bytes, LEADIN, FORM_FEED)) << what;
}

// The places worth a look in a run of `size`: all of a short one, and
// around the edges of 128-byte blocks and 4 KiB windows in a long one.
std::vector<std::size_t> places_in(std::size_t size)
{
    std::vector<std::size_t> places;
    for (std::size_t at = 0; at < size; ++at) {
        std::size_t in_block = at % 128;
        std::size_t in_window = at % 4096;
        if (size <= 300 || in_block < 2 || in_block > 125 || in_window < 2 || in_window > 4093 || at + 3 > size)
            places.push_back(at);
    }
    return places;
}

TEST(find_either, finds_the_first_of_either_byte_wherever_it_is)
{
    const struct {
        const char* name;
        finder find;
    } finders[] = {{"find_either", find_either}, {"find_either_portable", find_either_portable}};
    for (const auto& f : finders) {
        SCOPED_TRACE(f.name);
        for (std::size_t size : {0, 1, 2, 127, 128, 129, 255, 256, 300, 4095, 4096, 4097, 8300, 65535}) {
            std::string bytes = plain_bytes(size);
            expect_found_as_plain(f.find, bytes, "none in " + std::to_string(size));
            for (std::size_t at : places_in(size)) {
                for (unsigned char first : {LEADIN, FORM_FEED}) {
                    std::string with = bytes;
                    with[at] = static_cast<char>(first);
                    std::string where = std::to_string(at) + " of " + std::to_string(size);
                    expect_found_as_plain(f.find, with, "one at " + where);
                    // The other one later, in the same block or far behind.
                    for (std::size_t later : {at + 1, at + 130, at + 5000}) {
                        if (later < size) {
                            std::string both = with;
                            both[later] = static_cast<char>(first == LEADIN ? FORM_FEED : LEADIN);
                            expect_found_as_plain(f.find, both, "both, the first at " + where);
                        }
                    }
                }
            }
        }
    }
}

}  // namespace
