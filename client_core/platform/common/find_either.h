// Finding the first of two byte values in a run of bytes, for the relays'
// look at what has arrived (pipe_show_arrived).
#pragma once

#include <cstddef>

// The offset of the first byte in bytes[0, count) that is `one` or `other`;
// count when there is none. It reads at most a few KiB past the one it
// finds, so a byte found early costs no look at all the rest.
std::size_t find_either(const unsigned char* bytes, std::size_t count, unsigned char one, unsigned char other);

// The same with no processor extension, which find_either takes where the
// processor lacks AVX2.
std::size_t find_either_portable(const unsigned char* bytes, std::size_t count, unsigned char one,
                                 unsigned char other);
