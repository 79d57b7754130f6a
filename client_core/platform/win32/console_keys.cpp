#include "console_keys.h"

#include "platform/keys/pc_keys.h"

namespace {


constexpr UCHAR GREY_KEY_CHARACTER = 0xE0;
constexpr UCHAR GREY_KEY_SCAN = 0xE0;  // grey Enter and grey '/' report it with their character

// The Win32 virtual-key codes the mapping tells apart.
enum : USHORT {
    VIRTUAL_BACK = 0x08,
    VIRTUAL_TAB = 0x09,
    VIRTUAL_CLEAR = 0x0C,  // keypad 5 with Num Lock off
    VIRTUAL_RETURN = 0x0D,
    VIRTUAL_SHIFT = 0x10,
    VIRTUAL_CONTROL = 0x11,
    VIRTUAL_MENU = 0x12,  // Alt
    VIRTUAL_CAPITAL = 0x14,
    VIRTUAL_ESCAPE = 0x1B,
    VIRTUAL_SPACE = 0x20,
    VIRTUAL_PRIOR = 0x21,
    VIRTUAL_NEXT = 0x22,
    VIRTUAL_END = 0x23,
    VIRTUAL_HOME = 0x24,
    VIRTUAL_LEFT = 0x25,
    VIRTUAL_UP = 0x26,
    VIRTUAL_RIGHT = 0x27,
    VIRTUAL_DOWN = 0x28,
    VIRTUAL_INSERT = 0x2D,
    VIRTUAL_DELETE = 0x2E,
    VIRTUAL_2 = 0x32,
    VIRTUAL_LEFT_WINDOWS = 0x5B,
    VIRTUAL_RIGHT_WINDOWS = 0x5C,
    VIRTUAL_DIVIDE = 0x6F,
    VIRTUAL_F1 = 0x70,
    VIRTUAL_F12 = 0x7B,
    VIRTUAL_NUM_LOCK = 0x90,
    VIRTUAL_SCROLL_LOCK = 0x91,
    VIRTUAL_LEFT_SHIFT = 0xA0,  // up to VIRTUAL_RIGHT_MENU
    VIRTUAL_RIGHT_MENU = 0xA5,
};

bool is_modifier_or_lock(USHORT virtual_key)
{
    switch (virtual_key) {
    case VIRTUAL_SHIFT:
    case VIRTUAL_CONTROL:
    case VIRTUAL_MENU:
    case VIRTUAL_CAPITAL:
    case VIRTUAL_LEFT_WINDOWS:
    case VIRTUAL_RIGHT_WINDOWS:
    case VIRTUAL_NUM_LOCK:
    case VIRTUAL_SCROLL_LOCK:
        return true;
    default:
        return virtual_key >= VIRTUAL_LEFT_SHIFT && virtual_key <= VIRTUAL_RIGHT_MENU;
    }
}

// The cursor or editing key of a virtual key, or -1.
int cursor_key_of(USHORT virtual_key)
{
    switch (virtual_key) {
    case VIRTUAL_PRIOR: return PC_PAGE_UP;
    case VIRTUAL_NEXT: return PC_PAGE_DOWN;
    case VIRTUAL_END: return PC_END;
    case VIRTUAL_HOME: return PC_HOME;
    case VIRTUAL_LEFT: return PC_LEFT;
    case VIRTUAL_UP: return PC_UP;
    case VIRTUAL_RIGHT: return PC_RIGHT;
    case VIRTUAL_DOWN: return PC_DOWN;
    case VIRTUAL_INSERT: return PC_INSERT;
    case VIRTUAL_DELETE: return PC_DELETE;
    default: return -1;
    }
}

unsigned modifiers_of(ULONG state)
{
    unsigned modifiers = 0;
    if ((state & (CONTROL_STATE_LEFT_ALT | CONTROL_STATE_RIGHT_ALT)) != 0)
        modifiers |= PC_ALT;
    if ((state & (CONTROL_STATE_LEFT_CTRL | CONTROL_STATE_RIGHT_CTRL)) != 0)
        modifiers |= PC_CTRL;
    if ((state & CONTROL_STATE_SHIFT) != 0)
        modifiers |= PC_SHIFT;
    return modifiers;
}

bool is_letter_or_digit(UCHAR c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The scan code of a key whose event came without one.
UCHAR scan_of_virtual_key(USHORT virtual_key)
{
    if ((virtual_key >= '0' && virtual_key <= '9') || (virtual_key >= 'A' && virtual_key <= 'Z'))
        return pc_scan_of_byte(static_cast<unsigned char>(virtual_key));
    switch (virtual_key) {
    case VIRTUAL_BACK: return pc_scan_of_byte(0x08);
    case VIRTUAL_TAB: return pc_scan_of_byte('\t');
    case VIRTUAL_RETURN: return pc_scan_of_byte('\r');
    case VIRTUAL_ESCAPE: return pc_scan_of_byte(0x1B);
    case VIRTUAL_SPACE: return pc_scan_of_byte(' ');
    default: return 0;
    }
}

UCHAR scan_of(const console_key_event& event, UCHAR character)
{
    if ((event.control_state & CONTROL_STATE_ENHANCED_KEY) != 0 &&
        (event.virtual_key == VIRTUAL_RETURN || event.virtual_key == VIRTUAL_DIVIDE))
        return GREY_KEY_SCAN;
    if (event.scan_code != 0 && event.scan_code <= 0xFF)
        return static_cast<UCHAR>(event.scan_code);
    if (UCHAR scan = scan_of_virtual_key(event.virtual_key); scan != 0)
        return scan;
    return pc_scan_of_byte(character);
}

bool deliver(KBDKEYINFO* key, UCHAR character, UCHAR scan)
{
    key->chChar = character;
    key->chScan = scan;
    key->fbStatus = KEY_DELIVERED;
    return true;
}

// A key whose event has a character.
bool character_key(const console_key_event& event, unsigned modifiers, KBDKEYINFO* key)
{
    UCHAR c = event.character;
    // Alt with a letter or digit reports no character; AltGr (Ctrl with
    // Alt) types the character its layout gives.
    if ((modifiers & PC_ALT) != 0 && (modifiers & PC_CTRL) == 0 && is_letter_or_digit(c))
        return deliver(key, 0, pc_alt_scan(c));
    if (event.virtual_key == VIRTUAL_TAB && modifiers == PC_SHIFT)
        return deliver(key, 0, pc_scan_of_byte('\t'));
    // A character of the code page's upper half comes with scan code 0, as
    // the terminal's do: with its key's scan code, 0xE0 would read as a grey
    // key's record.
    if (c >= 0x80)
        return deliver(key, c, 0);
    return deliver(key, c, scan_of(event, c));
}

// A key whose event has no character: the few a PC still reports.
bool characterless_key(const console_key_event& event, unsigned modifiers, KBDKEYINFO* key)
{
    switch (event.virtual_key) {
    case VIRTUAL_ESCAPE:
        return deliver(key, 0x1B, pc_scan_of_byte(0x1B));
    case VIRTUAL_RETURN:
        return deliver(key, '\r', scan_of(event, '\r'));
    case VIRTUAL_BACK:
        return deliver(key, 0x08, pc_scan_of_byte(0x08));
    case VIRTUAL_TAB:
        return deliver(key, modifiers == PC_SHIFT ? 0 : '\t', pc_scan_of_byte('\t'));
    case VIRTUAL_2:
    case VIRTUAL_SPACE:
        // Ctrl-@ and Ctrl-Space type NUL.
        if ((modifiers & PC_CTRL) != 0 && (modifiers & PC_ALT) == 0)
            return deliver(key, 0, pc_scan_of_byte(0));
        return false;
    case VIRTUAL_CLEAR:
        return deliver(key, 0, 0x4C);
    default:
        return false;
    }
}

}  // namespace

bool console_key_record(const console_key_event& event, KBDKEYINFO* key)
{
    *key = KBDKEYINFO{};
    unsigned modifiers = modifiers_of(event.control_state);
    if (!event.key_down) {
        // A character typed as a code on the keypad with Alt held arrives
        // when Alt is released.
        if (event.virtual_key == VIRTUAL_MENU && event.has_character)
            return deliver(key, event.character, 0);
        return false;
    }
    if (is_modifier_or_lock(event.virtual_key))
        return false;
    if (int cursor = cursor_key_of(event.virtual_key); cursor >= 0 && !event.has_character) {
        // A grey key reports 0xE0, the keypad's 0; with Alt both report 0.
        bool grey = (event.control_state & CONTROL_STATE_ENHANCED_KEY) != 0 && (modifiers & PC_ALT) == 0;
        UCHAR scan = pc_cursor_scan(static_cast<pc_cursor_key>(cursor), modifiers);
        return deliver(key, grey ? GREY_KEY_CHARACTER : 0, scan);
    }
    if (event.virtual_key >= VIRTUAL_F1 && event.virtual_key <= VIRTUAL_F12)
        return deliver(key, 0, pc_function_scan(event.virtual_key - VIRTUAL_F1 + 1, modifiers));
    if (event.has_character)
        return character_key(event, modifiers, key);
    return characterless_key(event, modifiers, key);
}
