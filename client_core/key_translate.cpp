#include "key_translate.h"

namespace {

struct extended_key {
    UCHAR scan;
    UCHAR byte;
};

// Cursor and editing keys, and the control byte each sends (the byte that
// the same control key would type: Home is Ctrl-Q, Up is Ctrl-W, ...).
constexpr extended_key EXTENDED_KEYS[] = {
    {0x47, 0x11},  // Home
    {0x48, 0x17},  // Up arrow
    {0x49, 0x12},  // Page Up
    {0x4B, 0x01},  // Left arrow
    {0x4D, 0x04},  // Right arrow
    {0x4F, 0x05},  // End
    {0x50, 0x1A},  // Down arrow
    {0x51, 0x06},  // Page Down
    {0x52, 0x02},  // Insert
    {0x53, 0x07},  // Delete
    {0x73, 0x11},  // Ctrl+Left arrow
    {0x74, 0x05},  // Ctrl+Right arrow
    {0x76, 0x06},  // Ctrl+Page Down
    {0x84, 0x12},  // Ctrl+Page Up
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
    if (character != 0 && character != EXTENDED_PREFIX)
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
    KbdCharIn(&key, wait != 0 ? IO_WAIT : IO_NOWAIT, 0);
    return classify_key(key).byte;
}
