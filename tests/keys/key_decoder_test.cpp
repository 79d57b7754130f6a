// The terminal key decoder: for each kind of terminal, the bytes it sends for
// a key and the PC keystroke records they must give. Every case is decoded
// twice, from one push and one byte at a time, and both must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/keys/key_decoder.h"

namespace {

#define ESC "\x1b"
#define CSI ESC "["
#define SS3 ESC "O"


struct rec {
    unsigned ch;
    unsigned scan;
    bool operator==(const rec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const rec& r)
{
    char text[24];
    std::snprintf(text, sizeof text, "{0x%02X,0x%02X}", r.ch, r.scan);
    return out << text;
}

// An extended key: character 0 and the scan code.
rec X(unsigned scan) { return {0, scan}; }
const rec ESCAPE_KEY{0x1B, 0x01};

// parts: the escape delay runs out after each part but the last; waits: the
// last part leaves a possible start of a sequence, which needs the delay.
struct key_case {
    const char* term;
    std::vector<std::string> parts;
    std::vector<rec> expected;
    bool waits = false;
};

std::string describe(const key_case& c)
{
    std::string text = std::string("TERM=") + (c.term != nullptr ? c.term : "(null)") + " bytes:";
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        if (i != 0)
            text += " <delay>";
        const std::string& part = c.parts[i];
        for (std::size_t at = 0; at < part.size(); ++at) {
            if (at == 40 && part.size() > 48) {
                text += " ... (" + std::to_string(part.size() - 44) + " more) ...";
                at = part.size() - 4;
            }
            unsigned char b = static_cast<unsigned char>(part[at]);
            char hex[8];
            std::snprintf(hex, sizeof hex, " %02X", b);
            text += hex;
        }
    }
    return text;
}

// Owns a decoder and collects what it gives.
class decoder_run {
public:
    explicit decoder_run(const char* term) : decoder_(key_decoder_create(term)) {}
    ~decoder_run() { key_decoder_destroy(decoder_); }
    decoder_run(const decoder_run&) = delete;
    decoder_run& operator=(const decoder_run&) = delete;

    key_decoder* get() { return decoder_; }

    // Pushes bytes in reads of at most chunk bytes, taking keys out after
    // each; returns the result that ended the last round of taking out.
    key_decoder_result feed(const std::string& bytes, std::size_t chunk)
    {
        key_decoder_result last = drain();
        std::size_t at = 0;
        int refused = 0;
        while (at < bytes.size()) {
            std::size_t n = std::min(chunk, bytes.size() - at);
            std::size_t taken =
                key_decoder_push(decoder_, reinterpret_cast<const unsigned char*>(bytes.data()) + at, n);
            at += taken;
            last = drain();
            refused = taken == 0 ? refused + 1 : 0;
            if (refused > 1) {
                ADD_FAILURE() << "the decoder takes no more bytes after its keys were taken out";
                break;
            }
        }
        return last;
    }

    // The escape delay ran out.
    void force()
    {
        KBDKEYINFO key;
        for (int round = 0; round < 1 << 20; ++round) {
            if (key_decoder_force(decoder_, &key) != key_decoder_result::key)
                return;
            take(key);
        }
        ADD_FAILURE() << "forcing gives keys without end";
    }

    std::vector<rec> keys;

private:
    key_decoder_result drain()
    {
        KBDKEYINFO key;
        for (int round = 0; round < 1 << 20; ++round) {
            key_decoder_result result = key_decoder_next(decoder_, &key);
            if (result != key_decoder_result::key)
                return result;
            take(key);
        }
        ADD_FAILURE() << "the decoder gives keys without end";
        return key_decoder_result::none;
    }

    void take(const KBDKEYINFO& key)
    {
        EXPECT_EQ(key.fbStatus, KEY_DELIVERED);
        EXPECT_EQ(key.bNlsShift, 0);
        EXPECT_EQ(key.fsState, 0);
        EXPECT_EQ(key.time, 0u);
        keys.push_back({key.chChar, key.chScan});
    }

    key_decoder* decoder_;
};

struct outcome {
    std::vector<rec> keys;
    bool waited;
};

outcome decode(const key_case& c, std::size_t chunk)
{
    decoder_run run(c.term);
    key_decoder_result last = key_decoder_result::none;
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
        if (i != 0)
            run.force();
        last = run.feed(c.parts[i], chunk);
    }
    bool waited = last == key_decoder_result::need_more;
    run.force();
    return {run.keys, waited};
}

void check_cases(const std::vector<key_case>& cases)
{
    for (const key_case& c : cases) {
        SCOPED_TRACE(describe(c));
        outcome whole = decode(c, SIZE_MAX);
        EXPECT_EQ(whole.keys, c.expected);
        EXPECT_EQ(whole.waited, c.waits);
        outcome bytewise = decode(c, 1);
        EXPECT_EQ(bytewise.keys, c.expected) << "pushed one byte at a time";
        EXPECT_EQ(bytewise.waited, c.waits) << "pushed one byte at a time";
    }
}

TEST(key_decoder_plain, printable_bytes_carry_their_keys_scan_code)
{
    check_cases({
        {"xterm", {"azAZqpml"},
         {{'a', 0x1E}, {'z', 0x2C}, {'A', 0x1E}, {'Z', 0x2C}, {'q', 0x10}, {'p', 0x19}, {'m', 0x32}, {'l', 0x26}}},
        {"xterm", {"1234567890"},
         {{'1', 0x02}, {'2', 0x03}, {'3', 0x04}, {'4', 0x05}, {'5', 0x06}, {'6', 0x07}, {'7', 0x08}, {'8', 0x09},
          {'9', 0x0A}, {'0', 0x0B}}},
        {"xterm", {"!@#$%^&*()"},
         {{'!', 0x02}, {'@', 0x03}, {'#', 0x04}, {'$', 0x05}, {'%', 0x06}, {'^', 0x07}, {'&', 0x08}, {'*', 0x09},
          {'(', 0x0A}, {')', 0x0B}}},
        {"xterm", {"-_=+[{]};:'\"`~"},
         {{'-', 0x0C}, {'_', 0x0C}, {'=', 0x0D}, {'+', 0x0D}, {'[', 0x1A}, {'{', 0x1A}, {']', 0x1B}, {'}', 0x1B},
          {';', 0x27}, {':', 0x27}, {'\'', 0x28}, {'"', 0x28}, {'`', 0x29}, {'~', 0x29}}},
        {"xterm", {"\\|,<.>/? "},
         {{'\\', 0x2B}, {'|', 0x2B}, {',', 0x33}, {'<', 0x33}, {'.', 0x34}, {'>', 0x34}, {'/', 0x35}, {'?', 0x35},
          {' ', 0x39}}},
    });
}

TEST(key_decoder_plain, control_bytes_are_their_pc_keys)
{
    check_cases({
        // Enter, Tab, Backspace as ^H and as DEL.
        {"xterm", {"\r\t\b\x7f"}, {{0x0D, 0x1C}, {0x09, 0x0F}, {0x08, 0x0E}, {0x7F, 0x0E}}},
        {"xterm", {std::string(1, '\0')}, {{0x00, 0x03}}},
        // Ctrl with a letter: the letter's key.
        {"xterm", {"\x01\x03\x1a\x0a\x11"}, {{0x01, 0x1E}, {0x03, 0x2E}, {0x1A, 0x2C}, {0x0A, 0x24}, {0x11, 0x10}}},
        // Ctrl-\, Ctrl-], Ctrl-^, Ctrl-_.
        {"xterm", {"\x1c\x1d\x1e\x1f"}, {{0x1C, 0x2B}, {0x1D, 0x1B}, {0x1E, 0x07}, {0x1F, 0x0C}}},
    });
}

TEST(key_decoder_plain, bytes_from_eight_bit_up_pass_one_by_one)
{
    check_cases({
        {"xterm", {"\xc3\xa9"}, {{0xC3, 0}, {0xA9, 0}}},
        {"xterm", {"\xe2\x82\xac"}, {{0xE2, 0}, {0x82, 0}, {0xAC, 0}}},
        // 0x9B and 0x8F are not taken for 8-bit CSI and SS3: in UTF-8 they
        // are continuation bytes.
        {"xterm", {"\xc3\x9b" "a"}, {{0xC3, 0}, {0x9B, 0}, {'a', 0x1E}}},
        {"xterm", {"\x9b" "A"}, {{0x9B, 0}, {'A', 0x1E}}},
        {"xterm", {"\x8f" "P"}, {{0x8F, 0}, {'P', 0x19}}},
        // A Latin-1 byte that is no valid UTF-8.
        {"xterm", {"\xe9" "x\xff"}, {{0xE9, 0}, {'x', 0x2D}, {0xFF, 0}}},
    });
}

TEST(key_decoder_escape, lone_escape_waits_for_the_delay)
{
    check_cases({
        {"xterm", {ESC}, {ESCAPE_KEY}, true},
        {"xterm", {ESC, "a"}, {ESCAPE_KEY, {'a', 0x1E}}},
        {"xterm", {ESC ESC}, {ESCAPE_KEY, ESCAPE_KEY}, true},
        {"xterm", {ESC ESC ESC}, {ESCAPE_KEY, ESCAPE_KEY, ESCAPE_KEY}, true},
        {"linux", {ESC, ESC}, {ESCAPE_KEY, ESCAPE_KEY}, true},
    });
}

TEST(key_decoder_escape, escape_with_letter_or_digit_is_alt)
{
    check_cases({
        {"xterm", {ESC "a"}, {X(0x1E)}},
        {"xterm", {ESC "Z" ESC "m"}, {X(0x2C), X(0x32)}},
        {"xterm", {ESC "1" ESC "9" ESC "0"}, {X(0x78), X(0x80), X(0x81)}},
        {"rxvt", {ESC "q"}, {X(0x10)}},
        // ESC O may start SS3; nothing or a byte that cannot go on leaves Alt-O.
        {"xterm", {ESC "O"}, {X(0x18)}, true},
        {"xterm", {ESC "O\r"}, {X(0x18), {0x0D, 0x1C}}},
        // The second ESC is the start of what follows it.
        {"xterm", {ESC ESC "a"}, {ESCAPE_KEY, X(0x1E)}},
    });
}

TEST(key_decoder_escape, escape_with_any_other_byte_is_escape_then_the_byte)
{
    check_cases({
        {"xterm", {ESC ","}, {ESCAPE_KEY, {',', 0x33}}},
        {"xterm", {ESC " "}, {ESCAPE_KEY, {' ', 0x39}}},
        {"xterm", {ESC "\r"}, {ESCAPE_KEY, {0x0D, 0x1C}}},
        {"xterm", {ESC "\x7f"}, {ESCAPE_KEY, {0x7F, 0x0E}}},
        {"xterm", {ESC "\x01"}, {ESCAPE_KEY, {0x01, 0x1E}}},
        {"xterm", {ESC "\xc3\xa9"}, {ESCAPE_KEY, {0xC3, 0}, {0xA9, 0}}},
    });
}

TEST(key_decoder_xterm, cursor_and_editing_keys)
{
    check_cases({
        {"xterm", {CSI "A" CSI "B" CSI "C" CSI "D"}, {X(0x48), X(0x50), X(0x4D), X(0x4B)}},
        // Application cursor mode.
        {"xterm", {SS3 "A" SS3 "B" SS3 "C" SS3 "D"}, {X(0x48), X(0x50), X(0x4D), X(0x4B)}},
        {"xterm-256color", {CSI "H" CSI "F" SS3 "H" SS3 "F"}, {X(0x47), X(0x4F), X(0x47), X(0x4F)}},
        {"xterm", {CSI "1~" CSI "2~" CSI "3~" CSI "4~" CSI "5~" CSI "6~"},
         {X(0x47), X(0x52), X(0x53), X(0x4F), X(0x49), X(0x51)}},
        // Shift+Tab.
        {"xterm", {CSI "Z"}, {X(0x0F)}},
    });
}

TEST(key_decoder_xterm, modifier_parameters)
{
    check_cases({
        {"xterm", {CSI "1;5A" CSI "1;5B" CSI "1;5C" CSI "1;5D" CSI "1;5H" CSI "1;5F"},
         {X(0x8D), X(0x91), X(0x74), X(0x73), X(0x77), X(0x75)}},
        {"xterm", {CSI "2;5~" CSI "3;5~" CSI "5;5~" CSI "6;5~"}, {X(0x92), X(0x93), X(0x84), X(0x76)}},
        {"xterm", {CSI "1;3A" CSI "1;3B" CSI "1;3D" CSI "1;3C" CSI "1;3H" CSI "1;3F"},
         {X(0x98), X(0xA0), X(0x9B), X(0x9D), X(0x97), X(0x9F)}},
        {"xterm", {CSI "2;3~" CSI "3;3~" CSI "5;3~" CSI "6;3~"}, {X(0xA2), X(0xA3), X(0x99), X(0xA1)}},
        // Shift alone changes nothing.
        {"xterm", {CSI "1;2A" CSI "1;2H" CSI "5;2~"}, {X(0x48), X(0x47), X(0x49)}},
        // Alt before Ctrl before Shift, as a PC keyboard has it; Meta is Alt.
        {"xterm", {CSI "1;7A" CSI "1;6C" CSI "1;4D" CSI "1;9A"}, {X(0x98), X(0x74), X(0x9B), X(0x98)}},
    });
}

TEST(key_decoder_xterm, function_keys)
{
    check_cases({
        {"xterm", {SS3 "P" SS3 "Q" SS3 "R" SS3 "S"}, {X(0x3B), X(0x3C), X(0x3D), X(0x3E)}},
        {"xterm", {CSI "15~" CSI "17~" CSI "18~" CSI "19~" CSI "20~" CSI "21~" CSI "23~" CSI "24~"},
         {X(0x3F), X(0x40), X(0x41), X(0x42), X(0x43), X(0x44), X(0x85), X(0x86)}},
        {"xterm", {CSI "1;2P" CSI "1;2Q" CSI "1;2R" CSI "1;2S" CSI "15;2~" CSI "21;2~" CSI "23;2~" CSI "24;2~"},
         {X(0x54), X(0x55), X(0x56), X(0x57), X(0x58), X(0x5D), X(0x87), X(0x88)}},
        {"xterm", {CSI "1;5P" CSI "1;5S" CSI "15;5~" CSI "21;5~" CSI "23;5~" CSI "24;5~"},
         {X(0x5E), X(0x61), X(0x62), X(0x67), X(0x89), X(0x8A)}},
        {"xterm", {CSI "1;3P" CSI "1;3Q" CSI "17;3~" CSI "21;3~" CSI "23;3~" CSI "24;3~"},
         {X(0x68), X(0x69), X(0x6D), X(0x71), X(0x8B), X(0x8C)}},
        // Older xterms put the modifier into SS3.
        {"xterm", {SS3 "5P" SS3 "2Q" SS3 "3R" SS3 "1;5S"}, {X(0x5E), X(0x55), X(0x6A), X(0x61)}},
        // VT220-style function keys in xterm.
        {"xterm-vt220", {CSI "11~" CSI "12~" CSI "13~" CSI "14~"}, {X(0x3B), X(0x3C), X(0x3D), X(0x3E)}},
    });
}

TEST(key_decoder_xterm, application_keypad)
{
    check_cases({
        {"xterm", {SS3 "M"}, {{0x0D, 0x1C}}},
        {"xterm", {SS3 "p" SS3 "q" SS3 "r" SS3 "s" SS3 "t" SS3 "u" SS3 "v" SS3 "w" SS3 "x" SS3 "y"},
         {{'0', 0x52}, {'1', 0x4F}, {'2', 0x50}, {'3', 0x51}, {'4', 0x4B}, {'5', 0x4C}, {'6', 0x4D}, {'7', 0x47},
          {'8', 0x48}, {'9', 0x49}}},
        {"xterm", {SS3 "j" SS3 "k" SS3 "m" SS3 "n" SS3 "o"},
         {{'*', 0x37}, {'+', 0x4E}, {'-', 0x4A}, {'.', 0x53}, {'/', 0x35}}},
    });
}

TEST(key_decoder_vt220, find_select_and_function_keys)
{
    check_cases({
        // Find is Home, Select is End.
        {"vt220", {CSI "1~" CSI "4~" CSI "2~" CSI "3~" CSI "5~" CSI "6~"},
         {X(0x47), X(0x4F), X(0x52), X(0x53), X(0x49), X(0x51)}},
        {"vt220", {CSI "11~" CSI "12~" CSI "13~" CSI "14~" CSI "15~" CSI "17~" CSI "21~" CSI "23~" CSI "24~"},
         {X(0x3B), X(0x3C), X(0x3D), X(0x3E), X(0x3F), X(0x40), X(0x44), X(0x85), X(0x86)}},
        // F13 and up are Shift with F3 and up.
        {"vt220", {CSI "25~" CSI "26~" CSI "28~" CSI "34~"}, {X(0x56), X(0x57), X(0x58), X(0x5D)}},
        {"vt220", {CSI "A" SS3 "A"}, {X(0x48), X(0x48)}},
    });
}

TEST(key_decoder_rxvt, editing_keys_with_shift_and_ctrl)
{
    check_cases({
        {"rxvt", {CSI "7~" CSI "8~"}, {X(0x47), X(0x4F)}},
        {"rxvt-unicode-256color", {CSI "2$" CSI "3$" CSI "5$" CSI "6$" CSI "7$" CSI "8$"},
         {X(0x52), X(0x53), X(0x49), X(0x51), X(0x47), X(0x4F)}},
        {"rxvt-unicode-256color", {CSI "2^" CSI "3^" CSI "5^" CSI "6^" CSI "7^" CSI "8^"},
         {X(0x92), X(0x93), X(0x84), X(0x76), X(0x77), X(0x75)}},
        {"rxvt", {CSI "2@" CSI "7@"}, {X(0x92), X(0x77)}},
        // Ctrl and Shift with the cursor keys.
        {"rxvt-unicode", {SS3 "a" SS3 "b" SS3 "c" SS3 "d"}, {X(0x8D), X(0x91), X(0x74), X(0x73)}},
        {"rxvt-unicode", {CSI "a" CSI "b" CSI "c" CSI "d"}, {X(0x48), X(0x50), X(0x4D), X(0x4B)}},
        {"rxvt", {CSI "A" SS3 "A"}, {X(0x48), X(0x48)}},
    });
}

TEST(key_decoder_rxvt, function_keys)
{
    check_cases({
        {"rxvt", {CSI "11~" CSI "12~" CSI "13~" CSI "14~" CSI "23~" CSI "24~"},
         {X(0x3B), X(0x3C), X(0x3D), X(0x3E), X(0x85), X(0x86)}},
        // Shift: F3 to F10 are numbered on from 25; F11 and F12 end in $.
        {"rxvt-unicode",
         {CSI "25~" CSI "26~" CSI "28~" CSI "29~" CSI "31~" CSI "32~" CSI "33~" CSI "34~" CSI "23$" CSI "24$"},
         {X(0x56), X(0x57), X(0x58), X(0x59), X(0x5A), X(0x5B), X(0x5C), X(0x5D), X(0x87), X(0x88)}},
        {"rxvt-unicode", {CSI "11^" CSI "15^" CSI "21^" CSI "23^" CSI "24^"},
         {X(0x5E), X(0x62), X(0x67), X(0x89), X(0x8A)}},
        // Ctrl+Shift counts as Ctrl.
        {"rxvt-unicode", {CSI "25^" CSI "34^"}, {X(0x60), X(0x67)}},
    });
}

TEST(key_decoder_rxvt, alt_sends_escape_before_the_sequence)
{
    check_cases({
        {"rxvt-unicode", {ESC CSI "A" ESC CSI "5~" ESC CSI "11~" ESC CSI "23~"}, {X(0x98), X(0x99), X(0x68), X(0x8B)}},
        {"rxvt-unicode", {ESC CSI "7^" ESC SS3 "a" ESC SS3 "P"}, {X(0x97), X(0x98), X(0x68)}},
        {"linux", {ESC CSI "D"}, {X(0x9B)}},
    });
}

TEST(key_decoder_linux, console_keys)
{
    check_cases({
        {"linux", {CSI "[A" CSI "[B" CSI "[C" CSI "[D" CSI "[E"}, {X(0x3B), X(0x3C), X(0x3D), X(0x3E), X(0x3F)}},
        {"linux", {CSI "17~" CSI "21~" CSI "23~" CSI "24~" CSI "25~"}, {X(0x40), X(0x44), X(0x85), X(0x86), X(0x56)}},
        {"linux", {CSI "1~" CSI "4~" CSI "2~" CSI "3~" CSI "5~" CSI "6~"},
         {X(0x47), X(0x4F), X(0x52), X(0x53), X(0x49), X(0x51)}},
        {"linux", {CSI "A" SS3 "D"}, {X(0x48), X(0x4B)}},
    });
}

TEST(key_decoder_multiplexers, screen_and_tmux)
{
    check_cases({
        {"screen", {SS3 "A" CSI "B" CSI "1~" CSI "4~" SS3 "P" CSI "15~"},
         {X(0x48), X(0x50), X(0x47), X(0x4F), X(0x3B), X(0x3F)}},
        {"screen-256color", {CSI "5~" CSI "6~" CSI "2~" CSI "3~"}, {X(0x49), X(0x51), X(0x52), X(0x53)}},
        {"tmux-256color", {CSI "1;5D" CSI "5;5~" CSI "1;3A" CSI "1;2P" CSI "24;5~"},
         {X(0x73), X(0x84), X(0x98), X(0x54), X(0x8A)}},
        {"tmux", {CSI "1~" CSI "4~" CSI "3;5~" SS3 "H"}, {X(0x47), X(0x4F), X(0x93), X(0x47)}},
    });
}

TEST(key_decoder_terminal_type, unknown_or_missing_type_still_decodes)
{
    check_cases({
        {nullptr, {CSI "A" SS3 "P" ESC "a" CSI "3~"}, {X(0x48), X(0x3B), X(0x1E), X(0x53)}},
        {"", {CSI "A" SS3 "P" ESC "a" CSI "3~"}, {X(0x48), X(0x3B), X(0x1E), X(0x53)}},
        {"dumb", {CSI "1;5C" CSI "[A" CSI "2^"}, {X(0x74), X(0x3B), X(0x92)}},
        {"no-such-terminal", {SS3 "A" ESC}, {X(0x48), ESCAPE_KEY}, true},
    });
}

// Each sequence here must vanish whole; the 'x' after it shows that decoding
// goes on right behind it.
TEST(key_decoder_unknown, well_formed_sequences_outside_the_table_are_dropped)
{
    const rec x{'x', 0x2D};
    check_cases({
        {"xterm", {CSI "99~x"}, {x}},
        {"xterm", {CSI "E" SS3 "E" CSI "G" SS3 "z" "x"}, {x}},
        // Near the bracketed-paste markers, but none of them.
        {"xterm", {CSI "0200~" CSI "200;5~" CSI "202~" CSI "199~" CSI "?200~" CSI "2000~" CSI "200$" "x"}, {x}},
        {"xterm", {SS3 "200~" "x"}, {x}},
        // Mouse reports: X10 with its three raw bytes, SGR, urxvt.
        {"xterm", {CSI "M !!x"}, {x}},
        {"xterm", {CSI "M\xff\x80\x21" "x"}, {x}},
        {"xterm", {CSI "<0;10;5M" CSI "<0;10;5m" "x"}, {x}},
        {"rxvt-unicode", {CSI "32;10;5M" "x"}, {x}},
        // Focus events, a cursor position report, terminal replies.
        {"xterm", {CSI "I" CSI "O" "x"}, {x}},
        {"xterm", {CSI "12;40R" "x"}, {x}},
        {"xterm", {CSI "?62;22c" CSI "?1;2$y" "x"}, {x}},
        // Other keyboard protocols.
        {"xterm", {CSI "27;5;13~" CSI "97;5u" "x"}, {x}},
        // A modifier out of range, a count, too many or too large parameters,
        // an intermediate byte.
        {"xterm", {CSI "1;99A" CSI "2A" CSI "5;5;5~" CSI "4294967297~" CSI "1 q" "x"}, {x}},
        {"linux", {CSI "[Z" "x"}, {x}},
    });
}

// A terminal marks a paste with these once the host has asked for that
// (ESC [ ? 2004 h): the host gets them as the bytes the terminal sent.
TEST(key_decoder_paste, bracketed_paste_markers_pass_as_their_bytes)
{
    const rec x{'x', 0x2D};
    const std::vector<rec> start = {ESCAPE_KEY, {'[', 0x1A}, {'2', 0x03}, {'0', 0x0B}, {'0', 0x0B}, {'~', 0x29}};
    const std::vector<rec> end = {ESCAPE_KEY, {'[', 0x1A}, {'2', 0x03}, {'0', 0x0B}, {'1', 0x02}, {'~', 0x29}};
    auto joined = [](std::initializer_list<std::vector<rec>> parts) {
        std::vector<rec> all;
        for (const auto& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    check_cases({
        {"xterm", {CSI "200~hi" CSI "201~"}, joined({start, {{'h', 0x23}, {'i', 0x17}}, end})},
        {"tmux-256color", {CSI "200~" CSI "201~x"}, joined({start, end, {x}})},
        // An empty paste, and cursor keys around a paste.
        {"xterm", {CSI "A" CSI "200~" CSI "201~" CSI "B"}, joined({{X(0x48)}, start, end, {X(0x50)}})},
        // An Escape typed just before: it stays the Escape key.
        {"xterm", {ESC CSI "200~x"}, joined({{ESCAPE_KEY}, start, {x}})},
        // What is pasted is decoded as typed: a sequence in it is a key.
        {"xterm", {CSI "200~" CSI "D" CSI "201~"}, joined({start, {X(0x4B)}, end})},
    });
}

TEST(key_decoder_unknown, broken_or_unfinished_sequences_are_dropped)
{
    const rec x{'x', 0x2D};
    check_cases({
        // Nothing more within the delay.
        {"xterm", {CSI "1;"}, {}, true},
        {"xterm", {CSI "1;5", "x"}, {x}},
        {"xterm", {CSI}, {}, true},
        {"xterm", {SS3 "5"}, {}, true},
        {"linux", {CSI "["}, {}, true},
        {"xterm", {CSI "M!"}, {}, true},
        {"rxvt", {ESC CSI}, {}, true},
        // Ended by a byte that cannot be part of it: that byte is decoded
        // on its own.
        {"xterm", {CSI "1;\r"}, {{0x0D, 0x1C}}},
        {"xterm", {CSI "1" CSI "A"}, {X(0x48)}},
        {"xterm", {CSI "20\xc3\xa9"}, {{0xC3, 0}, {0xA9, 0}}},
        {"xterm", {SS3 "5\r"}, {{0x0D, 0x1C}}},
        {"linux", {CSI "[\r"}, {{0x0D, 0x1C}}},
        {"xterm", {CSI "1;5" ESC}, {ESCAPE_KEY}, true},
    });
}

TEST(key_decoder_results, what_next_and_force_report)
{
    decoder_run run("xterm");
    KBDKEYINFO key;
    EXPECT_EQ(key_decoder_next(run.get(), &key), key_decoder_result::none);
    EXPECT_EQ(key_decoder_force(run.get(), &key), key_decoder_result::none);

    const unsigned char escape = 0x1B;
    ASSERT_EQ(key_decoder_push(run.get(), &escape, 1), 1u);
    key.fbStatus = 0x77;
    EXPECT_EQ(key_decoder_next(run.get(), &key), key_decoder_result::need_more);
    EXPECT_EQ(key.fbStatus, 0) << "no key was delivered";
    EXPECT_EQ(key_decoder_next(run.get(), &key), key_decoder_result::need_more) << "asking again changes nothing";

    // Another decoder has its own state.
    decoder_run other("xterm");
    const unsigned char a = 'a';
    ASSERT_EQ(key_decoder_push(other.get(), &a, 1), 1u);
    ASSERT_EQ(key_decoder_next(other.get(), &key), key_decoder_result::key);
    EXPECT_EQ((rec{key.chChar, key.chScan}), (rec{'a', 0x1E}));

    ASSERT_EQ(key_decoder_force(run.get(), &key), key_decoder_result::key);
    EXPECT_EQ((rec{key.chChar, key.chScan}), ESCAPE_KEY);
    EXPECT_EQ(key.fbStatus, KEY_DELIVERED);
    EXPECT_EQ(key_decoder_next(run.get(), &key), key_decoder_result::none);

    // Force with complete keys held gives them in order.
    const unsigned char up_then_b[] = {0x1B, '[', 'A', 'b'};
    ASSERT_EQ(key_decoder_push(run.get(), up_then_b, sizeof up_then_b), sizeof up_then_b);
    ASSERT_EQ(key_decoder_force(run.get(), &key), key_decoder_result::key);
    EXPECT_EQ((rec{key.chChar, key.chScan}), X(0x48));
    ASSERT_EQ(key_decoder_force(run.get(), &key), key_decoder_result::key);
    EXPECT_EQ((rec{key.chChar, key.chScan}), (rec{'b', 0x30}));
    EXPECT_EQ(key_decoder_force(run.get(), &key), key_decoder_result::none);
}

TEST(key_decoder_bounds, full_buffer_takes_fewer_bytes_and_recovers)
{
    std::string typed;
    for (int i = 0; i < 5000; ++i)
        typed += static_cast<char>('a' + i % 26);
    decoder_run run("xterm");
    // One push of everything: the decoder may take only part.
    std::size_t taken =
        key_decoder_push(run.get(), reinterpret_cast<const unsigned char*>(typed.data()), typed.size());
    EXPECT_GT(taken, 0u);
    run.feed(typed.substr(taken), typed.size());
    run.force();
    std::vector<rec> expected;
    const UCHAR letter_scan[] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                 0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
    for (char c : typed)
        expected.push_back({static_cast<unsigned char>(c), letter_scan[c - 'a']});
    EXPECT_EQ(run.keys, expected);
}

TEST(key_decoder_bounds, overlong_sequences_neither_stall_nor_leak)
{
    const rec x{'x', 0x2D};
    const std::string digits(100000, '1');
    const std::string params(100000, ';');
    check_cases({
        {"xterm", {CSI + digits + "Ax"}, {x}},
        {"xterm", {CSI + params + "~x"}, {x}},
        {"xterm", {SS3 + digits + "Px"}, {x}},
        {"xterm", {CSI + digits, "x"}, {x}},
        {"xterm", {CSI "?" + params + "$" + digits + "yx"}, {x}},
        {"xterm", {CSI + std::string(100000, ' ') + "x"}, {}},
        {"xterm", {CSI + std::string(100000, ' '), "x"}, {x}},
    });
}

// Random input stands in for a noisy line: whatever comes, every record is
// well formed, the decoder never stops taking bytes, and the keys do not
// depend on how the bytes were split into reads.
TEST(key_decoder_bounds, random_input_decodes_the_same_in_any_split)
{
    static const char* const pieces[] = {ESC, "[", "O", "1", "2", "5", ";", "~", "$", "^", "@", "A", "P",
                                         "a", "[", "M", "<", "?", "\r", "\x7f", "\x9b", "\xc3", " ", "9"};
    std::mt19937 random(20240611u);
    for (int round = 0; round < 40; ++round) {
        std::string noise;
        bool any_bytes = round % 2 == 0;
        while (noise.size() < 4000) {
            if (any_bytes)
                noise += static_cast<char>(random() & 0xFF);
            else
                noise += pieces[random() % (sizeof pieces / sizeof pieces[0])];
        }
        SCOPED_TRACE("round " + std::to_string(round));
        key_case c{round % 3 == 0 ? "rxvt" : "xterm", {noise}, {}};
        outcome whole = decode(c, SIZE_MAX);
        outcome bytewise = decode(c, 1);
        outcome odd = decode(c, 7);
        EXPECT_EQ(bytewise.keys, whole.keys);
        EXPECT_EQ(odd.keys, whole.keys);
        for (const rec& r : whole.keys)
            EXPECT_TRUE(r.ch != 0 || r.scan != 0) << "an empty record was delivered";
    }
}

}  // namespace
