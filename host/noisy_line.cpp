#include "host/noisy_line.h"

#include "host/xfer_frames.h"

namespace tarvik_host {

namespace {

bool is_control_byte(uint8_t byte)
{
    switch (byte) {
    case wire::soh:
    case wire::stx:
    case wire::etx:
    case wire::enq:
    case wire::ack:
    case wire::nak:
    case wire::can:
        return true;
    default:
        return false;
    }
}

bool may_start_frame(uint8_t byte)
{
    return byte == wire::soh || byte == wire::stx || byte == wire::etx;
}

// True with the given chance. A chance of 0 draws nothing, so a quiet line
// leaves the generator where it was.
bool happens(std::mt19937_64& random, double chance)
{
    if (chance <= 0)
        return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < chance;
}

}  // namespace

noisy_line::noisy_line(uint64_t seed, const noise& to_client, const noise& from_client)
    : to_client_{to_client, std::mt19937_64(seed * 2 + 1), {}, {}, {}},
      from_client_{from_client, std::mt19937_64(seed * 2 + 2), {}, {}, {}}
{
}

std::string noisy_line::carry(direction way, std::string_view bytes)
{
    one_way& line = side(way);
    line.carried.append(bytes);
    const noise& n = line.settings;
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        uint8_t byte = static_cast<uint8_t>(c);
        if (may_start_frame(byte) && happens(line.random, n.garbage) && n.garbage_max > 0) {
            ++line.counts.garbage_runs;
            size_t length = std::uniform_int_distribution<size_t>(1, n.garbage_max)(line.random);
            for (size_t i = 0; i < length; ++i)
                out += static_cast<char>(std::uniform_int_distribution<int>(0, 255)(line.random));
        }
        if (happens(line.random, n.drop)) {
            ++line.counts.drops;
            continue;
        }
        if (happens(line.random, n.flip)) {
            ++line.counts.flips;
            byte = static_cast<uint8_t>(byte ^ (1u << std::uniform_int_distribution<int>(0, 7)(line.random)));
        }
        out += static_cast<char>(byte);
        if (is_control_byte(byte) && happens(line.random, n.duplicate)) {
            ++line.counts.duplicates;
            out += static_cast<char>(byte);
        }
    }
    line.delivered.append(out);
    return out;
}

}  // namespace tarvik_host
