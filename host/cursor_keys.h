// The clients send their cursor and editing keys as control bytes (Left is
// Ctrl-A, Up Ctrl-W, ...). For a command that expects a terminal's keys,
// serve turns those bytes back into the sequences an xterm sends for the
// keys, in the cursor mode the command has set, as a terminal would.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik_host {

// Which cursor-key sequences a terminal sends: normal (ESC [ A) or, once a
// program has switched to application mode with ESC [ ? 1 h, ESC O A.
// Follows the command's output byte by byte, sequences split between
// writes included.
class cursor_key_mode {
public:
    void watch(std::string_view output);
    bool application() const { return application_; }

private:
    enum class state : uint8_t { ground, escape, introduced, control };
    state state_ = state::ground;
    bool is_private_ = false;         // the sequence began ESC [ ?
    bool soft_reset_ = false;         // an intermediate ! was read (ESC [ ! p)
    unsigned parameter_ = 0;          // the parameter being read
    bool names_cursor_mode_ = false;  // a parameter 1 was read
    bool application_ = false;
};

// The key a client's control byte stands for, as the terminal's sequence;
// empty when the byte is no cursor or editing key.
std::string_view cursor_key_sequence(uint8_t byte, bool application);

// `keys` with each cursor and editing key's byte replaced by its sequence.
std::string translate_cursor_keys(std::string_view keys, bool application);

}  // namespace tarvik_host
