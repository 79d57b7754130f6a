// A line that damages what crosses it, for soak tests: a host_session with a
// noisy line flips bits, drops bytes, doubles control bytes and adds garbage
// in what it writes and in what it reads, as a poor connection between host
// and client would. Faults are drawn from a seeded generator, one stream per
// direction, decided byte by byte: the same bytes with the same seed get the
// same faults however the socket splits them.
#pragma once

#include "host/transcript.h"

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace tarvik_host {

// Chances are per byte, from 0 (never) to 1 (always).
struct noise {
    double flip = 0;       // one bit of the byte is inverted
    double drop = 0;       // the byte is lost
    double duplicate = 0;  // a control byte (SOH STX ETX ENQ ACK NAK CAN) arrives twice
    // Random bytes come right before a byte that may start a frame (SOH, STX
    // or ETX): between frames when it is a frame's type byte, inside the
    // frame when a payload byte has that value.
    double garbage = 0;
    size_t garbage_max = 16;  // 1 to this many bytes in one run
};

struct noise_counts {
    uint64_t flips = 0;
    uint64_t drops = 0;
    uint64_t duplicates = 0;
    uint64_t garbage_runs = 0;
    uint64_t total() const { return flips + drops + duplicates + garbage_runs; }
};

class noisy_line {
public:
    noisy_line(uint64_t seed, const noise& to_client, const noise& from_client);

    // What reaches the far end of the line when `bytes` go in at one end.
    std::string carry(direction way, std::string_view bytes);

    // Per direction: everything that went in, everything that came out, and
    // the faults applied.
    const std::string& carried(direction way) const { return side(way).carried; }
    const std::string& delivered(direction way) const { return side(way).delivered; }
    const noise_counts& counts(direction way) const { return side(way).counts; }

private:
    struct one_way {
        noise settings;
        std::mt19937_64 random;
        std::string carried;
        std::string delivered;
        noise_counts counts;
    };
    one_way& side(direction way) { return way == direction::to_client ? to_client_ : from_client_; }
    const one_way& side(direction way) const { return way == direction::to_client ? to_client_ : from_client_; }

    one_way to_client_;
    one_way from_client_;
};

}  // namespace tarvik_host
