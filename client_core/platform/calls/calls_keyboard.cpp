// KbdCharIn, over the keyboard of the backend (read_key, backend.h).
#include <cstring>

#include "backend.h"
#include "critical_section.h"
#include "held_writes.h"
#include "platform/os2_calls.h"

USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT)
{
    call_gate gate;
    flush_before_wait();
    std::memset(key, 0, sizeof *key);
    bool waiting = wait == KBD_UNTIL_KEY;
    if (!read_key(waiting, key) && waiting)
        wait_for_ever();  // no keyboard; the process ends by other means
    return NO_ERROR;
}
