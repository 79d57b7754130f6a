// Test bytes: three deterministic patterns, and a comparison of byte strings
// too large to print.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace test_support {

// Bytes that a shifted or repeated frame cannot match by chance; the same
// size and seed give the same bytes.
std::string pattern_bytes(std::size_t size, unsigned seed = 12345);

// Every byte value within each 256 bytes, control bytes and 0xFF among them,
// in an order that repeats only after 64 KiB.
std::string every_byte_value(std::size_t size);

// Short numbered lines ("line 0000000\n", ...), as a pasted text file: a
// piece out of place shows. Cut at size.
std::string numbered_lines(std::size_t size);

// Whether the bytes are the same; when they are not, the message gives both
// sizes and the first offset where they differ.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

}  // namespace test_support
