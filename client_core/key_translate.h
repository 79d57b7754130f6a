// Keystroke records to the single bytes the host receives.
#pragma once

#include "platform/os2_calls.h"

enum class key_class { empty, plain, mapped, unmapped };

struct classified_key {
    key_class kind;
    UCHAR byte;  // plain: the character; mapped: the table's byte; unmapped: the character (0 or 0xE0)
};

// The extended-key table: the byte for a cursor or editing key's scan code,
// or 0 when the scan code is not in it.
UCHAR extended_key_byte(UCHAR scan);

// Classifies a record as KbdCharIn filled it; a record with status 0 is empty.
classified_key classify_key(const KBDKEYINFO& key);

// translate_key's wait argument: wait for a keystroke, or take one only if
// it is there.
enum : USHORT { KEY_NO_WAIT = 0, KEY_WAIT = 1 };

// Reads one keystroke (waiting for it when wait is nonzero) and returns the
// byte to send, 0 for nothing to send.
UCHAR translate_key(USHORT wait);
