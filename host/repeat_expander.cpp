#include "host/repeat_expander.h"

namespace tarvik_host {

namespace {

constexpr char ESC = 0x1B;

// A character that takes a place on the screen: a code-page terminal shows
// every byte from 0x80 up too.
bool is_graphic(uint8_t byte) { return byte >= 0x20 && byte != 0x7F; }

// The count of a REP sequence ("ESC [ 12 b"): its one parameter, 1 when
// empty or 0; 0 when the parameters are not of that form.
unsigned repeat_count(std::string_view sequence)
{
    std::string_view parameter = sequence.substr(2, sequence.size() - 3);
    unsigned count = 0;
    for (char c : parameter) {
        if (c < '0' || c > '9')
            return 0;
        count = count * 10 + static_cast<unsigned>(c - '0');
        if (count > repeat_expander::most)
            count = repeat_expander::most;
    }
    return count == 0 ? 1 : count;
}

}  // namespace

std::string repeat_expander::expand(std::string_view output)
{
    std::string result;
    result.reserve(output.size());
    for (char c : output) {
        uint8_t byte = static_cast<uint8_t>(c);
        switch (state_) {
        case state::ground:
            if (c == ESC) {
                sequence_.assign(1, c);
                state_ = state::escape;
                continue;
            }
            if (is_graphic(byte)) {
                last_ = c;
                has_last_ = true;
            }
            result += c;
            continue;
        case state::escape:
            sequence_ += c;
            if (c == '[') {
                state_ = state::control;
                continue;
            }
            break;  // another escape sequence: passed on as it came
        case state::control:
            sequence_ += c;
            if (byte >= 0x20 && byte <= 0x3F)
                continue;  // parameters and intermediates
            if (c == 'b' && has_last_) {
                if (unsigned count = repeat_count(sequence_)) {
                    result.append(count, last_);
                    sequence_.clear();
                    state_ = state::ground;
                    continue;
                }
            }
            break;  // the final byte of another sequence, or a byte out of place
        }
        result += sequence_;
        sequence_.clear();
        state_ = state::ground;
    }
    return result;
}

}  // namespace tarvik_host
