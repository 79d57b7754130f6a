#include "host/cursor_keys.h"

namespace tarvik_host {

namespace {

struct cursor_key {
    uint8_t byte;             // what the clients send for the key
    const char* normal;       // what an xterm sends for it
    const char* application;  // the same in application cursor mode
};

// Ctrl with Left, Right, Page Up and Page Down sends the byte of Home, End,
// Page Up and Page Down, so those keys arrive as the plain ones.
constexpr cursor_key cursor_keys[] = {
    {0x17, "\x1b[A", "\x1bOA"},   // Up
    {0x1A, "\x1b[B", "\x1bOB"},   // Down
    {0x04, "\x1b[C", "\x1bOC"},   // Right
    {0x01, "\x1b[D", "\x1bOD"},   // Left
    {0x11, "\x1b[H", "\x1bOH"},   // Home
    {0x05, "\x1b[F", "\x1bOF"},   // End
    {0x02, "\x1b[2~", "\x1b[2~"}, // Insert
    {0x07, "\x1b[3~", "\x1b[3~"}, // Delete
    {0x12, "\x1b[5~", "\x1b[5~"}, // Page Up
    {0x06, "\x1b[6~", "\x1b[6~"}, // Page Down
};

}  // namespace

void cursor_key_mode::watch(std::string_view output)
{
    for (char c : output) {
        auto byte = static_cast<uint8_t>(c);
        if (state_ == state::ground) {
            if (byte == 0x1B)
                state_ = state::escape;
            continue;
        }
        if (state_ == state::escape) {
            if (byte == '[') {
                state_ = state::introduced;
                is_private_ = false;
                soft_reset_ = false;
                parameter_ = 0;
                names_cursor_mode_ = false;
                continue;
            }
            if (byte == 'c')
                application_ = false;  // ESC c: the terminal's full reset
            state_ = byte == 0x1B ? state::escape : state::ground;
            continue;
        }
        if (state_ == state::introduced) {
            state_ = state::control;
            if (byte == '?') {
                is_private_ = true;
                continue;
            }
        }
        if (byte >= '0' && byte <= '9') {
            parameter_ = parameter_ < 10000 ? parameter_ * 10 + (byte - '0') : parameter_;
        } else if (byte == ';') {
            names_cursor_mode_ = names_cursor_mode_ || parameter_ == 1;
            parameter_ = 0;
        } else if (byte >= 0x20 && byte <= 0x2F) {
            soft_reset_ = soft_reset_ || byte == '!';
        } else if (byte >= 0x40 && byte <= 0x7E) {
            names_cursor_mode_ = names_cursor_mode_ || parameter_ == 1;
            if (is_private_ && names_cursor_mode_ && (byte == 'h' || byte == 'l'))
                application_ = byte == 'h';
            if (soft_reset_ && byte == 'p')
                application_ = false;
            state_ = state::ground;
        } else if (byte == 0x1B) {
            state_ = state::escape;
        } else if (byte == 0x18 || byte == 0x1A || byte > 0x7E) {
            state_ = state::ground;  // CAN and SUB cancel a sequence, as do bytes no sequence holds
        }
    }
}

std::string_view cursor_key_sequence(uint8_t byte, bool application)
{
    for (const cursor_key& key : cursor_keys) {
        if (key.byte == byte)
            return application ? key.application : key.normal;
    }
    return {};
}

std::string translate_cursor_keys(std::string_view keys, bool application)
{
    std::string result;
    result.reserve(keys.size());
    for (char c : keys) {
        std::string_view sequence = cursor_key_sequence(static_cast<uint8_t>(c), application);
        if (sequence.empty())
            result += c;
        else
            result += sequence;
    }
    return result;
}

}  // namespace tarvik_host
