#include "key_translate.h"

#include "platform/scan_codes.h"

namespace {

struct extended_key {
    UCHAR scan;
    UCHAR byte;
};

// Cursor and editing keys, and the control byte each sends (the byte that
// the same control key would type: Home is Ctrl-Q, Up is Ctrl-W, ...).
constexpr extended_key EXTENDED_KEYS[] = {
    {SCAN_HOME, 0x11},           {SCAN_UP, 0x17},         {SCAN_PAGE_UP, 0x12},    {SCAN_LEFT, 0x01},
    {SCAN_RIGHT, 0x04},          {SCAN_END, 0x05},        {SCAN_DOWN, 0x1A},       {SCAN_PAGE_DOWN, 0x06},
    {SCAN_INSERT, 0x02},         {SCAN_DELETE, 0x07},     {SCAN_CTRL_LEFT, 0x11},  {SCAN_CTRL_RIGHT, 0x05},
    {SCAN_CTRL_PAGE_DOWN, 0x06}, {SCAN_CTRL_PAGE_UP, 0x12},
};

constexpr UCHAR EXTENDED_PREFIX = 0xE0;

}  // namespace

UCHAR extended_key_byte(UCHAR scan)
{
    for (const extended_key& key : EXTENDED_KEYS) {
        if (key.scan == scan)
            return key.byte;
    }
    return 0;
}

classified_key classify_key(const KBDKEYINFO& key)
{
    UCHAR character = key.fbStatus != 0 ? key.chChar : 0;
    UCHAR scan = key.fbStatus != 0 ? key.chScan : 0;
    if (character == 0 && scan == 0)
        return {key_class::empty, 0};
    // 0xE0 with scan code 0 is no grey key but the character 0xE0 (typed
    // in a code page that has it, or as a code on the keypad).
    if (character != 0 && (character != EXTENDED_PREFIX || scan == 0))
        return {key_class::plain, character};
    UCHAR byte = extended_key_byte(scan);
    if (byte != 0)
        return {key_class::mapped, byte};
    return {key_class::unmapped, character};
}

UCHAR translate_key(USHORT wait)
{
    KBDKEYINFO key{};
    key.chChar = 0;
    key.chScan = 0;
    KbdCharIn(&key, wait != 0 ? KBD_UNTIL_KEY : KBD_AT_ONCE, 0);
    return classify_key(key).byte;
}
