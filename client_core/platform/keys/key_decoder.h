// Turns the bytes a terminal sends for a key into the record a PC keyboard
// reports for the same key (character code, scan code, status).
//
// The decoder holds the bytes of a sequence that is not complete yet. The
// caller pushes what it read from the terminal, then takes keys out. When the
// decoder says a sequence may still go on (a lone ESC, say), the caller waits
// up to key_decoder_escape_delay_ms for more bytes and, if none come, forces
// the decoder to resolve what it holds.
#pragma once

#include <cstddef>

#include "platform/os2_calls.h"

struct key_decoder;

enum class key_decoder_result {
    key,        // a key was taken out into the record
    none,       // nothing held
    need_more,  // the bytes held may be the start of a longer sequence
};

constexpr int key_decoder_escape_delay_ms = 50;

// term: the terminal type ($TERM), may be null or empty. Never fails.
key_decoder* key_decoder_create(const char* term);
void key_decoder_destroy(key_decoder* decoder);

// Stores up to count bytes; returns how many it took (fewer only when its
// buffer is full, and then the caller takes keys out before pushing again).
std::size_t key_decoder_push(key_decoder* decoder, const unsigned char* bytes, std::size_t count);

// Takes the next complete key out. Bytes of an unknown sequence are dropped
// whole and never come out piecemeal. The bracketed-paste markers ESC [ 200 ~
// and ESC [ 201 ~, which a terminal sends only when the host asked for them,
// come out as the six characters they are made of.
key_decoder_result key_decoder_next(key_decoder* decoder, KBDKEYINFO* key);

// After the escape delay: resolves what is held (a lone ESC is the Escape
// key, ESC and a letter is Alt with the letter, an incomplete sequence is
// dropped) and takes out the next key, if there is one.
key_decoder_result key_decoder_force(key_decoder* decoder, KBDKEYINFO* key);
