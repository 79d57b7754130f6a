// The clients' cursor and editing key bytes as a terminal's key sequences,
// in the cursor mode the command's output has set.
#include "host/cursor_keys.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tarvik_host;

TEST(cursor_keys, each_key_byte_becomes_the_sequence_of_its_key_in_either_mode)
{
    struct key_case {
        uint8_t byte;
        const char* normal;
        const char* application;
    };
    const key_case cases[] = {
        {0x17, "\x1b[A", "\x1bOA"},  {0x1A, "\x1b[B", "\x1bOB"},  {0x04, "\x1b[C", "\x1bOC"},
        {0x01, "\x1b[D", "\x1bOD"},  {0x11, "\x1b[H", "\x1bOH"},  {0x05, "\x1b[F", "\x1bOF"},
        {0x02, "\x1b[2~", "\x1b[2~"}, {0x07, "\x1b[3~", "\x1b[3~"}, {0x12, "\x1b[5~", "\x1b[5~"},
        {0x06, "\x1b[6~", "\x1b[6~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cursor_key_sequence(c.byte, false), c.normal) << int(c.byte);
        EXPECT_EQ(cursor_key_sequence(c.byte, true), c.application) << int(c.byte);
    }
    // Every other byte, Ctrl-\ and the other control bytes included, stays.
    for (int byte = 0; byte < 256; ++byte) {
        bool is_key = false;
        for (const auto& c : cases)
            is_key = is_key || c.byte == byte;
        if (!is_key) {
            EXPECT_TRUE(cursor_key_sequence(static_cast<uint8_t>(byte), false).empty()) << byte;
        }
    }
    EXPECT_EQ(translate_cursor_keys("a\x17" "b\x1c\x03\r", false), "a\x1b[Ab\x1c\x03\r");
    EXPECT_EQ(translate_cursor_keys("\x01\x01", true), "\x1bOD\x1bOD");
}

TEST(cursor_keys, the_mode_follows_the_command_output_as_a_terminal_does)
{
    struct mode_case {
        const char* name;
        std::vector<std::string> writes;  // the output, as it was cut into writes
        bool application;
    };
    const mode_case cases[] = {
        {"nothing set", {"plain text\r\n"}, false},
        {"set", {"\x1b[?1h"}, true},
        {"set with the keypad, as vim does", {"\x1b[?1h\x1b="}, true},
        {"set among other modes", {"\x1b[?1049;1h"}, true},
        {"set, then reset", {"\x1b[?1h", "text", "\x1b[?1l"}, false},
        {"split between writes", {"\x1b", "[", "?", "1", "h"}, true},
        {"another private mode", {"\x1b[?12h\x1b[?25h"}, false},
        {"not private", {"\x1b[1h"}, false},
        {"set, then a full reset", {"\x1b[?1h", "\x1b" "c"}, false},
        {"set, then a soft reset", {"\x1b[?1h", "\x1b[!p"}, false},
        {"cancelled on the way", {"\x1b[?1\x18h"}, false},
        {"set inside other output", {"abc\x1b[0m\x1b[?1hdef\x1b[2J"}, true},
    };
    for (const auto& c : cases) {
        cursor_key_mode mode;
        for (const auto& piece : c.writes)
            mode.watch(piece);
        EXPECT_EQ(mode.application(), c.application) << c.name;
    }
}
