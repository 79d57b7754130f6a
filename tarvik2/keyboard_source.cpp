#include "keyboard_source.h"

#include "key_translate.h"

namespace {

constexpr USHORT KEPT_HANDLE_STATE_BITS = OPEN_NO_INHERIT | OPEN_FAIL_ON_ERROR;
constexpr ULONG NOTHING_OBTAINED_PAUSE_MS = 133;

UCHAR stdin_state_pending = 1;

}  // namespace

UCHAR translate_key()
{
    // When the query fails the keyboard is read, as it is for a console.
    USHORT type = HANDTYPE_DEVICE;
    USHORT attribute = 0;
    if (DosQHandType(STANDARD_INPUT, &type, &attribute) != NO_ERROR)
        type = HANDTYPE_DEVICE;

    if (stdin_state_pending != 0) {
        stdin_state_pending = 0;
        USHORT state = 0;
        DosQFHandState(STANDARD_INPUT, &state);
        DosSetFHandState(STANDARD_INPUT, static_cast<USHORT>((state & KEPT_HANDLE_STATE_BITS) | OPEN_WRITE_THROUGH));
    }

    for (;;) {
        UCHAR byte = 0;
        USHORT count = 0;
        if (type == HANDTYPE_DEVICE) {
            KBDKEYINFO key{};
            KbdCharIn(&key, KBD_UNTIL_KEY, 0);
            classified_key translated = classify_key(key);
            switch (translated.kind) {
            case key_class::empty:
                byte = 0;
                count = 1;
                break;
            case key_class::plain:
                byte = translated.byte;
                count = 1;
                break;
            case key_class::mapped:
                return translated.byte;
            case key_class::unmapped:
                break;  // dropped
            }
        } else {
            DosBufReset(STANDARD_INPUT);
            DosRead(STANDARD_INPUT, &byte, 1, &count);
            DosBufReset(STANDARD_INPUT);
        }
        if (count == 1)
            return byte;
        DosSleep(NOTHING_OBTAINED_PAUSE_MS);
    }
}
