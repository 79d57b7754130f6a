// The Windows console's key events as PC keystroke records: for each key,
// the event the console reports (as Windows and wine's console fill it)
// and the record a PC keyboard gives for the same key.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "platform/win32/console_keys.h"

namespace {

constexpr UCHAR DELIVERED = 0x40;
constexpr ULONG CTRL = CONTROL_STATE_LEFT_CTRL;
constexpr ULONG RIGHT_CTRL = CONTROL_STATE_RIGHT_CTRL;
constexpr ULONG ALT = CONTROL_STATE_LEFT_ALT;
constexpr ULONG ALT_GR = CONTROL_STATE_RIGHT_ALT | CONTROL_STATE_LEFT_CTRL;
constexpr ULONG SHIFT = CONTROL_STATE_SHIFT;
constexpr ULONG GREY = CONTROL_STATE_ENHANCED_KEY;

struct record {
    unsigned ch;
    unsigned scan;
    bool operator==(const record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const record& r)
{
    char text[24];
    std::snprintf(text, sizeof text, "{0x%02X,0x%02X}", r.ch, r.scan);
    return out << text;
}

const record NO_KEY{0xFFFF, 0xFFFF};

struct key_case {
    const char* what;
    console_key_event event;
    record expected;
};

// A key pressed: virtual key, scan code, character (0: none), control state.
console_key_event down(unsigned short virtual_key, unsigned short scan, unsigned char character, ULONG state = 0)
{
    return {true, virtual_key, scan, character != 0, character, state};
}

console_key_event up(unsigned short virtual_key, unsigned short scan, unsigned char character, ULONG state = 0)
{
    return {false, virtual_key, scan, character != 0, character, state};
}

std::string describe(const key_case& c)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s: %s vk=0x%02X scan=0x%02X char=%s0x%02X state=0x%04lX", c.what,
                  c.event.key_down ? "down" : "up", c.event.virtual_key, c.event.scan_code,
                  c.event.has_character ? "" : "none ", c.event.character, c.event.control_state);
    return text;
}

void expect_records(const key_case* begin, const key_case* end)
{
    for (const key_case* c = begin; c != end; ++c) {
        KBDKEYINFO key{};
        key.chChar = 0x55;  // cleared by the mapping when it gives nothing
        bool delivered = console_key_record(c->event, &key);
        record got = delivered ? record{key.chChar, key.chScan} : NO_KEY;
        EXPECT_EQ(got, c->expected) << describe(*c);
        EXPECT_EQ(key.fbStatus, delivered ? DELIVERED : 0) << describe(*c);
        if (!delivered) {
            EXPECT_EQ(key.chChar, 0) << describe(*c);
        }
    }
}

TEST(console_keys, characters_pass_with_their_scan_codes)
{
    const key_case cases[] = {
        {"letter", down('A', 0x1E, 'a'), {'a', 0x1E}},
        {"capital", down('A', 0x1E, 'A', SHIFT), {'A', 0x1E}},
        {"digit", down('7', 0x08, '7'), {'7', 0x08}},
        {"Enter", down(0x0D, 0x1C, '\r'), {'\r', 0x1C}},
        {"Backspace", down(0x08, 0x0E, 0x08), {0x08, 0x0E}},
        {"Tab", down(0x09, 0x0F, '\t'), {'\t', 0x0F}},
        {"Escape with its character", down(0x1B, 0x01, 0x1B), {0x1B, 0x01}},
        {"Ctrl-A", down('A', 0x1E, 0x01, CTRL), {0x01, 0x1E}},
        {"Ctrl-S reaches the host", down('S', 0x1F, 0x13, CTRL), {0x13, 0x1F}},
        {"Ctrl-Z reaches the host", down('Z', 0x2C, 0x1A, CTRL), {0x1A, 0x2C}},
        {"keypad 7 with Num Lock on", down(0x67, 0x47, '7'), {'7', 0x47}},
        {"AltGr types its character", down('Q', 0x10, '@', ALT_GR), {'@', 0x10}},
        {"grey Enter", down(0x0D, 0x1C, '\r', GREY), {'\r', 0xE0}},
        {"grey slash", down(0x6F, 0x35, '/', GREY), {'/', 0xE0}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

// As on a terminal: a character of 0x80 and above comes with scan code 0,
// so that 0xE0 never reads as a grey key's record and reaches the host.
TEST(console_keys, characters_of_the_upper_half_come_with_scan_code_0)
{
    const key_case cases[] = {
        {"a byte above 127 of the input code page", down(0xDE, 0x28, 0x82), {0x82, 0}},
        {"a-grave, 0xE0 in code page 1252", down(0xC0, 0x29, 0xE0), {0xE0, 0}},
        {"alpha, 0xE0 in code page 437", down('A', 0x1E, 0xE0), {0xE0, 0}},
        {"O-acute, 0xE0 in code page 850, with AltGr", down('O', 0x18, 0xE0, ALT_GR), {0xE0, 0}},
        {"0xE0 with Shift", down(0xC0, 0x29, 0xE0, SHIFT), {0xE0, 0}},
        {"0xE0 on a grey key's event", down(0xC0, 0x29, 0xE0, GREY), {0xE0, 0}},
        {"0xFF", down(0xDD, 0x1A, 0xFF), {0xFF, 0}},
        {"0x80", down(0xDE, 0x28, 0x80), {0x80, 0}},
        {"0x7F keeps its scan code", down(0x08, 0x0E, 0x7F, CTRL), {0x7F, 0x0E}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, a_scan_code_left_out_comes_from_the_virtual_key_or_the_character)
{
    const key_case cases[] = {
        {"letter", down('X', 0, 'x'), {'x', 0x2D}},
        {"Enter", down(0x0D, 0, '\r'), {'\r', 0x1C}},
        {"Space", down(0x20, 0, ' '), {' ', 0x39}},
        {"only the character", down(0, 0, 'q'), {'q', 0x10}},
        {"a character above 127 alone (wine)", down(0, 0, 0x82), {0x82, 0}},
        {"Home", down(0x24, 0, 0), {0, 0x47}},
        {"F1", down(0x70, 0, 0), {0, 0x3B}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, cursor_and_editing_keys_give_0_on_the_keypad_and_E0_as_grey_keys)
{
    const key_case cases[] = {
        {"Home", down(0x24, 0x47, 0), {0, 0x47}},
        {"Up", down(0x26, 0x48, 0), {0, 0x48}},
        {"Page Up", down(0x21, 0x49, 0), {0, 0x49}},
        {"Left", down(0x25, 0x4B, 0), {0, 0x4B}},
        {"Right", down(0x27, 0x4D, 0), {0, 0x4D}},
        {"End", down(0x23, 0x4F, 0), {0, 0x4F}},
        {"Down", down(0x28, 0x50, 0), {0, 0x50}},
        {"Page Down", down(0x22, 0x51, 0), {0, 0x51}},
        {"Insert", down(0x2D, 0x52, 0), {0, 0x52}},
        {"Delete", down(0x2E, 0x53, 0), {0, 0x53}},
        {"grey Home", down(0x24, 0x47, 0, GREY), {0xE0, 0x47}},
        {"grey Up", down(0x26, 0x48, 0, GREY), {0xE0, 0x48}},
        {"grey Delete", down(0x2E, 0x53, 0, GREY), {0xE0, 0x53}},
        {"Shift changes nothing", down(0x26, 0x48, 0, SHIFT | GREY), {0xE0, 0x48}},
        {"the keypad's 5 with Num Lock off", down(0x0C, 0x4C, 0), {0, 0x4C}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, ctrl_and_alt_with_cursor_keys_give_the_bios_codes)
{
    const key_case cases[] = {
        {"Ctrl+Left", down(0x25, 0x4B, 0, CTRL | GREY), {0xE0, 0x73}},
        {"Ctrl+Right", down(0x27, 0x4D, 0, CTRL | GREY), {0xE0, 0x74}},
        {"Ctrl+Home", down(0x24, 0x47, 0, CTRL), {0, 0x77}},
        {"Ctrl+End", down(0x23, 0x4F, 0, RIGHT_CTRL), {0, 0x75}},
        {"Ctrl+Page Up", down(0x21, 0x49, 0, CTRL), {0, 0x84}},
        {"Ctrl+Page Down", down(0x22, 0x51, 0, CTRL | GREY), {0xE0, 0x76}},
        {"Ctrl+Up", down(0x26, 0x48, 0, CTRL), {0, 0x8D}},
        {"Ctrl+Delete", down(0x2E, 0x53, 0, CTRL), {0, 0x93}},
        {"Alt+Up, a grey key with Alt reports 0", down(0x26, 0x48, 0, ALT | GREY), {0, 0x98}},
        {"Alt+Home", down(0x24, 0x47, 0, ALT), {0, 0x97}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, function_keys_alone_and_with_shift_ctrl_alt)
{
    const key_case cases[] = {
        {"F1", down(0x70, 0x3B, 0), {0, 0x3B}},
        {"F10", down(0x79, 0x44, 0), {0, 0x44}},
        {"F11", down(0x7A, 0x57, 0), {0, 0x85}},
        {"F12", down(0x7B, 0x58, 0), {0, 0x86}},
        {"Shift+F1", down(0x70, 0x3B, 0, SHIFT), {0, 0x54}},
        {"Ctrl+F2", down(0x71, 0x3C, 0, CTRL), {0, 0x5F}},
        {"Alt+F3", down(0x72, 0x3D, 0, ALT), {0, 0x6A}},
        {"Shift+F12", down(0x7B, 0x58, 0, SHIFT), {0, 0x88}},
        {"Alt+F12", down(0x7B, 0x58, 0, ALT), {0, 0x8C}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, alt_with_a_letter_or_digit_gives_0_and_the_scan_code)
{
    const key_case cases[] = {
        {"Alt+A", down('A', 0x1E, 'a', ALT), {0, 0x1E}},
        {"Alt+Shift+X", down('X', 0x2D, 'X', ALT | SHIFT), {0, 0x2D}},
        {"Alt+1", down('1', 0x02, '1', ALT), {0, 0x78}},
        {"Alt+0", down('0', 0x0B, '0', ALT), {0, 0x81}},
        {"Alt with another character keeps it", down(0xBD, 0x0C, '-', ALT), {'-', 0x0C}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, keys_a_console_leaves_without_their_character)
{
    const key_case cases[] = {
        {"Escape (wine)", down(0x1B, 0x01, 0), {0x1B, 0x01}},
        {"Enter", down(0x0D, 0x1C, 0), {'\r', 0x1C}},
        {"Backspace", down(0x08, 0x0E, 0), {0x08, 0x0E}},
        {"Tab", down(0x09, 0x0F, 0), {'\t', 0x0F}},
        {"Shift+Tab", down(0x09, 0x0F, 0, SHIFT), {0, 0x0F}},
        {"Shift+Tab with its character", down(0x09, 0x0F, '\t', SHIFT), {0, 0x0F}},
        {"Ctrl-@ is NUL", down('2', 0x03, 0, CTRL | SHIFT), {0, 0x03}},
        {"Ctrl-Space is NUL", down(0x20, 0x39, 0, CTRL), {0, 0x03}},
        {"Ctrl with a digit that types nothing", down('5', 0x06, 0, CTRL), NO_KEY},
        {"a key the console does not know", down(0, 0, 0), NO_KEY},
    };
    expect_records(std::begin(cases), std::end(cases));
}

TEST(console_keys, releases_and_modifiers_alone_give_nothing)
{
    const key_case cases[] = {
        {"a letter released", up('A', 0x1E, 'a'), NO_KEY},
        {"Home released", up(0x24, 0x47, 0), NO_KEY},
        {"Shift", down(0x10, 0x2A, 0, SHIFT), NO_KEY},
        {"Ctrl", down(0x11, 0x1D, 0, CTRL), NO_KEY},
        {"Alt", down(0x12, 0x38, 0, ALT), NO_KEY},
        {"Caps Lock", down(0x14, 0x3A, 0), NO_KEY},
        {"Num Lock", down(0x90, 0x45, 0), NO_KEY},
        {"Windows key", down(0x5B, 0x5B, 0, GREY), NO_KEY},
        {"left Shift by its own code", down(0xA0, 0x2A, 0, SHIFT), NO_KEY},
        {"Alt released alone", up(0x12, 0x38, 0), NO_KEY},
        // A character typed as a code on the keypad with Alt held arrives
        // when Alt is released.
        {"Alt released with a keypad code's character", up(0x12, 0x38, 0xE0), {0xE0, 0}},
    };
    expect_records(std::begin(cases), std::end(cases));
}

}  // namespace
