// The terminal key decoder: a byte-at-a-time state machine over the key
// sequences of xterm, VT220, rxvt, the Linux console and screen/tmux.
//
// Those terminals do not send one sequence for two different keys, so a
// single table serves them all and the terminal type is not consulted.
// Bytes of 0x80 and up are never taken for 8-bit CSI or SS3: in UTF-8 they
// are parts of characters, and they pass through one by one.
//
// A sequence is decoded as its bytes arrive and nothing of it is stored but
// its parameters, so a sequence of any length is consumed without filling a
// buffer. It ends at its final byte, at a byte that cannot belong to it (the
// sequence is dropped and that byte is decoded afresh), or when the escape
// delay runs out (key_decoder_force). A sequence that is no key is dropped,
// but for the bracketed-paste markers, which go on as the bytes they are.
#include "platform/keys/key_decoder.h"

#include <cstring>

#include "platform/keys/pc_keys.h"

namespace {

constexpr std::size_t INPUT_SIZE = 512;
constexpr int MAX_PARAMS = 4;
constexpr unsigned PARAM_LIMIT = 10000;  // larger numbers mark the sequence as unknown
constexpr int QUEUE_SIZE = 8;  // room for a bracketed-paste marker and an Escape before it
constexpr unsigned char ESC = 0x1B;

enum class state : unsigned char {
    ground,
    escape,     // after one or two ESC
    csi,        // after ESC [
    ss3,        // after ESC O
    linux_fn,   // after ESC [ [ (Linux console F1..F5)
    mouse,      // the three raw bytes of an X10 mouse report after ESC [ M
};

// Modifier bits, as xterm numbers them in its modifier parameter less one.
constexpr unsigned SHIFT = PC_SHIFT;
constexpr unsigned ALT = PC_ALT;
constexpr unsigned CTRL = PC_CTRL;
constexpr unsigned META = 8;

}  // namespace

struct key_decoder {
    unsigned char input[INPUT_SIZE];  // pushed, not decoded yet: input[start, start + count)
    std::size_t start;
    std::size_t count;

    state at;
    int escapes;        // in state::escape: how many ESC are waiting (1 or 2)
    bool alt;           // an ESC came before the sequence's own ESC
    int param_count;    // parameters begun so far
    unsigned params[MAX_PARAMS];
    int param_bytes;    // parameter bytes taken, counted up to 4
    bool private_marker;  // one of < = > ?
    bool intermediate;    // a byte 0x20..0x2F before the final byte
    bool unknown;         // too many or too large parameters, or out of order
    int mouse_left;

    KBDKEYINFO queue[QUEUE_SIZE];  // decoded, not taken out yet
    int queued;
};

namespace {

// The application keypad (SS3 and a letter): the character and its key.
struct keypad_key {
    unsigned char final;
    UCHAR ch;
    UCHAR scan;
};
const keypad_key keypad[] = {
    {'M', 0x0D, 0x1C}, {'X', '=', 0x0D}, {'j', '*', 0x37}, {'k', '+', 0x4E}, {'l', ',', 0x33},
    {'m', '-', 0x4A},  {'n', '.', 0x53}, {'o', '/', 0x35}, {'p', '0', 0x52}, {'q', '1', 0x4F},
    {'r', '2', 0x50},  {'s', '3', 0x51}, {'t', '4', 0x4B}, {'u', '5', 0x4C}, {'v', '6', 0x4D},
    {'w', '7', 0x47},  {'x', '8', 0x48}, {'y', '9', 0x49},
};

// ESC [ n ~ (also rxvt's n $, n ^, n @): n to an editing key (0..9 as
// pc_cursor_key) or to a function key (100 + number, 200 + number for the keys
// that rxvt and the VT220 send with Shift from F3 on: F13 and up).
int tilde_key(unsigned n)
{
    switch (n) {
    case 1: return PC_HOME;  // Find
    case 2: return PC_INSERT;
    case 3: return PC_DELETE;
    case 4: return PC_END;  // Select
    case 5: return PC_PAGE_UP;
    case 6: return PC_PAGE_DOWN;
    case 7: return PC_HOME;
    case 8: return PC_END;
    case 11: case 12: case 13: case 14: case 15: return static_cast<int>(100 + n - 10);
    case 17: case 18: case 19: case 20: case 21: return static_cast<int>(100 + n - 11);
    case 23: case 24: return static_cast<int>(100 + n - 12);
    case 25: case 26: return static_cast<int>(200 + n - 22);
    case 28: case 29: return static_cast<int>(200 + n - 23);
    case 31: case 32: case 33: case 34: return static_cast<int>(200 + n - 24);
    default: return -1;
    }
}

bool is_letter(unsigned char b) { return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z'); }
bool is_digit(unsigned char b) { return b >= '0' && b <= '9'; }

void emit(key_decoder* d, UCHAR ch, UCHAR scan)
{
    if (d->queued == QUEUE_SIZE)
        return;  // cannot happen: a byte is decoded only with an empty queue
    KBDKEYINFO& key = d->queue[d->queued++];
    key = KBDKEYINFO{};
    key.chChar = ch;
    key.chScan = scan;
    key.fbStatus = KEY_DELIVERED;
}

void emit_byte(key_decoder* d, unsigned char b) { emit(d, b, pc_scan_of_byte(b)); }
void emit_escape(key_decoder* d) { emit_byte(d, ESC); }

// Alt with a letter or a digit: no character, the scan code a PC gives.
void emit_alt(key_decoder* d, unsigned char b) { emit(d, 0, pc_alt_scan(b)); }

void emit_cursor(key_decoder* d, int key, unsigned mods)
{
    emit(d, 0, pc_cursor_scan(static_cast<pc_cursor_key>(key), mods));
}

void emit_function(key_decoder* d, int number, unsigned mods) { emit(d, 0, pc_function_scan(number, mods)); }

// xterm's modifier parameter: 1 + the modifier bits; Meta counts as Alt.
bool modifier_bits(unsigned parameter, unsigned* mods)
{
    if (parameter == 0 || parameter == 1) {
        *mods = 0;
        return true;
    }
    if (parameter > 16)
        return false;
    unsigned bits = parameter - 1;
    *mods = (bits & (SHIFT | ALT | CTRL)) | ((bits & META) != 0 ? ALT : 0);
    return true;
}

// For cursor and F1..F4 finals: no parameters, "1;m", or (old xterm SS3) "m".
bool letter_modifiers(const key_decoder* d, bool lone_modifier, unsigned* mods)
{
    if (d->param_count == 0) {
        *mods = 0;
        return true;
    }
    if (d->param_count == 1 && lone_modifier)
        return modifier_bits(d->params[0], mods);
    if (d->param_count == 2 && d->params[0] <= 1)
        return modifier_bits(d->params[1], mods);
    return false;
}

int cursor_final(unsigned char final)
{
    switch (final) {
    case 'A': return PC_UP;
    case 'B': return PC_DOWN;
    case 'C': return PC_RIGHT;
    case 'D': return PC_LEFT;
    case 'H': return PC_HOME;
    case 'F': return PC_END;
    default: return -1;
    }
}

int function_final(unsigned char final) { return final >= 'P' && final <= 'S' ? final - 'P' + 1 : -1; }

// ESC [ 200 ~ and ESC [ 201 ~, exactly: the terminal marks the start and
// the end of a paste with them, and only when the host asked for that.
bool is_paste_marker(const key_decoder* d, unsigned char final)
{
    return final == '~' && d->param_count == 1 && d->param_bytes == 3 &&
           (d->params[0] == 200 || d->params[0] == 201);
}

// A paste marker goes to the host as the bytes the terminal sent.
void emit_paste_marker(key_decoder* d, unsigned number)
{
    if (d->alt)
        emit_escape(d);  // the ESC before it was the Escape key
    const unsigned char marker[] = {ESC, '[', static_cast<unsigned char>('0' + number / 100),
                                    static_cast<unsigned char>('0' + number / 10 % 10),
                                    static_cast<unsigned char>('0' + number % 10), '~'};
    for (unsigned char b : marker)
        emit_byte(d, b);
}

// The key of a complete ESC [ ... final; nothing when the table lacks it.
void finish_csi(key_decoder* d, unsigned char final)
{
    if (d->private_marker || d->intermediate || d->unknown)
        return;
    if (is_paste_marker(d, final)) {
        emit_paste_marker(d, d->params[0]);
        return;
    }
    unsigned extra = d->alt ? ALT : 0;
    unsigned mods = 0;
    if (int key = cursor_final(final); key >= 0) {
        if (letter_modifiers(d, false, &mods))
            emit_cursor(d, key, mods | extra);
        return;
    }
    if (int number = function_final(final); number > 0) {
        if (letter_modifiers(d, false, &mods))
            emit_function(d, number, mods | extra);
        return;
    }
    if (final >= 'a' && final <= 'd') {  // rxvt: Shift with a cursor key
        static const int keys[] = {PC_UP, PC_DOWN, PC_RIGHT, PC_LEFT};
        if (d->param_count == 0)
            emit_cursor(d, keys[final - 'a'], SHIFT | extra);
        return;
    }
    if (final == 'Z') {  // Shift+Tab
        if (d->param_count == 0)
            emit(d, 0, 0x0F);
        return;
    }
    switch (final) {
    case '~':
        if (d->param_count == 2 && !modifier_bits(d->params[1], &mods))
            return;
        if (d->param_count != 1 && d->param_count != 2)
            return;
        break;
    case '$': mods = SHIFT; break;
    case '^': mods = CTRL; break;
    case '@': mods = CTRL | SHIFT; break;
    default: return;
    }
    if (final != '~' && d->param_count != 1)
        return;
    int key = tilde_key(d->params[0]);
    if (key < 0)
        return;
    if (key < 100)
        emit_cursor(d, key, mods | extra);
    else if (key < 200)
        emit_function(d, key - 100, mods | extra);
    else
        emit_function(d, key - 200, mods | SHIFT | extra);
}

// The key of a complete ESC O ... final.
void finish_ss3(key_decoder* d, unsigned char final)
{
    if (d->unknown || d->private_marker)
        return;
    unsigned extra = d->alt ? ALT : 0;
    unsigned mods = 0;
    if (int key = cursor_final(final); key >= 0) {
        if (letter_modifiers(d, true, &mods))
            emit_cursor(d, key, mods | extra);
        return;
    }
    if (int number = function_final(final); number > 0) {
        if (letter_modifiers(d, true, &mods))
            emit_function(d, number, mods | extra);
        return;
    }
    if (d->param_count != 0)
        return;
    if (final >= 'a' && final <= 'd') {  // rxvt: Ctrl with a cursor key
        static const int keys[] = {PC_UP, PC_DOWN, PC_RIGHT, PC_LEFT};
        emit_cursor(d, keys[final - 'a'], CTRL | extra);
        return;
    }
    for (const keypad_key& k : keypad) {
        if (k.final == final) {
            if (d->alt)
                emit_escape(d);
            emit(d, k.ch, k.scan);
            return;
        }
    }
}

void begin_sequence(key_decoder* d, state s)
{
    d->at = s;
    d->param_count = 0;
    std::memset(d->params, 0, sizeof d->params);
    d->param_bytes = 0;
    d->private_marker = false;
    d->intermediate = false;
    d->unknown = false;
    d->mouse_left = 0;
}

// A parameter byte 0x30..0x3F.
void take_parameter_byte(key_decoder* d, unsigned char b)
{
    if (d->param_bytes < 4)
        ++d->param_bytes;
    if (d->intermediate)
        d->unknown = true;  // parameters after an intermediate byte
    if (b >= '<') {
        d->private_marker = true;
        return;
    }
    if (b == ':') {  // sub-parameters: no key uses them
        d->unknown = true;
        return;
    }
    if (d->param_count == 0)
        d->param_count = 1;
    if (b == ';') {
        if (d->param_count == MAX_PARAMS)
            d->unknown = true;
        else
            ++d->param_count;
        return;
    }
    unsigned& value = d->params[d->param_count - 1];
    if (value >= PARAM_LIMIT) {
        d->unknown = true;
        return;
    }
    value = value * 10 + static_cast<unsigned>(b - '0');
}

// Decodes one byte in the current state. Returns false when the byte was
// not consumed: it ended what was held and is decoded again in the ground
// state, where every byte is consumed.
bool step(key_decoder* d, unsigned char b)
{
    switch (d->at) {
    case state::ground:
        if (b == ESC) {
            d->at = state::escape;
            d->escapes = 1;
        } else {
            emit_byte(d, b);
        }
        return true;

    case state::escape:
        if (b == ESC) {
            // Only the last ESC can start a sequence or be Alt; an older one
            // is the Escape key.
            if (d->escapes == 2)
                emit_escape(d);
            d->escapes = 2;
            return true;
        }
        d->alt = d->escapes == 2;
        if (b == '[') {
            begin_sequence(d, state::csi);
            return true;
        }
        if (b == 'O') {
            begin_sequence(d, state::ss3);
            return true;
        }
        if (d->escapes == 2)
            emit_escape(d);
        d->at = state::ground;
        if (is_letter(b) || is_digit(b)) {
            emit_alt(d, b);
            return true;
        }
        // ESC and any other byte: the Escape key, then the byte as itself.
        // Alt is kept for letters and digits, the keys a PC reports with Alt.
        emit_escape(d);
        return false;

    case state::csi:
        if (d->param_count == 0 && !d->private_marker && !d->intermediate && !d->unknown) {
            if (b == '[') {
                d->at = state::linux_fn;
                return true;
            }
            if (b == 'M') {
                d->at = state::mouse;
                d->mouse_left = 3;
                return true;
            }
        }
        if (b >= 0x30 && b <= 0x3F) {
            take_parameter_byte(d, b);
            return true;
        }
        if (b == '$' && !d->private_marker && !d->intermediate) {
            // rxvt ends Shift with an editing key in '$'; elsewhere '$' is
            // an intermediate byte (as in the replies ESC [ ? n $ y).
            finish_csi(d, b);
            d->at = state::ground;
            return true;
        }
        if (b >= 0x20 && b <= 0x2F) {
            d->intermediate = true;
            return true;
        }
        d->at = state::ground;
        if (b >= 0x40 && b <= 0x7E) {
            finish_csi(d, b);
            return true;
        }
        return false;  // broken: dropped

    case state::ss3:
        if (b >= 0x30 && b <= 0x3F) {
            take_parameter_byte(d, b);
            return true;
        }
        d->at = state::ground;
        if (b >= 0x40 && b <= 0x7E) {
            finish_ss3(d, b);
            return true;
        }
        if (d->param_count == 0 && !d->private_marker && !d->unknown) {
            // Nothing of a sequence followed: it was Alt with O.
            if (d->alt)
                emit_escape(d);
            emit_alt(d, 'O');
        }
        return false;

    case state::linux_fn:
        d->at = state::ground;
        if (b >= 0x40 && b <= 0x7E) {
            if (b >= 'A' && b <= 'E')
                emit_function(d, b - 'A' + 1, d->alt ? ALT : 0);
            return true;
        }
        return false;

    case state::mouse:
        if (--d->mouse_left == 0)
            d->at = state::ground;
        return true;
    }
    return true;
}

// The escape delay ran out with nothing more: settle what is held.
void resolve(key_decoder* d)
{
    switch (d->at) {
    case state::escape:
        for (int i = 0; i < d->escapes; ++i)
            emit_escape(d);
        break;
    case state::ss3:
        if (d->param_count == 0 && !d->private_marker && !d->unknown) {
            if (d->alt)
                emit_escape(d);
            emit_alt(d, 'O');
        }
        break;
    default:
        break;  // an unfinished sequence is dropped
    }
    d->at = state::ground;
}

bool take_queued(key_decoder* d, KBDKEYINFO* key)
{
    if (d->queued == 0)
        return false;
    *key = d->queue[0];
    --d->queued;
    std::memmove(d->queue, d->queue + 1, sizeof d->queue[0] * static_cast<std::size_t>(d->queued));
    return true;
}

}  // namespace

key_decoder* key_decoder_create(const char*)
{
    key_decoder* d = new key_decoder{};
    d->at = state::ground;
    return d;
}

void key_decoder_destroy(key_decoder* decoder) { delete decoder; }

std::size_t key_decoder_push(key_decoder* d, const unsigned char* bytes, std::size_t count)
{
    if (d == nullptr || bytes == nullptr)
        return 0;
    if (d->start != 0) {
        std::memmove(d->input, d->input + d->start, d->count);
        d->start = 0;
    }
    std::size_t taken = count < INPUT_SIZE - d->count ? count : INPUT_SIZE - d->count;
    std::memcpy(d->input + d->count, bytes, taken);
    d->count += taken;
    return taken;
}

key_decoder_result key_decoder_next(key_decoder* d, KBDKEYINFO* key)
{
    *key = KBDKEYINFO{};
    if (d == nullptr)
        return key_decoder_result::none;
    for (;;) {
        if (take_queued(d, key))
            return key_decoder_result::key;
        if (d->count == 0)
            return d->at == state::ground ? key_decoder_result::none : key_decoder_result::need_more;
        if (step(d, d->input[d->start])) {
            ++d->start;
            --d->count;
        }
    }
}

key_decoder_result key_decoder_force(key_decoder* d, KBDKEYINFO* key)
{
    key_decoder_result result = key_decoder_next(d, key);
    if (result != key_decoder_result::need_more)
        return result;
    resolve(d);
    return take_queued(d, key) ? key_decoder_result::key : key_decoder_result::none;
}
