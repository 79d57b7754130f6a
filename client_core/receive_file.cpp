#include <cstring>

#include "console.h"
#include "file_info.h"
#include "protocol.h"
#include "transfer.h"
#include "transfer_common.h"
#include "xfer_frame.h"

rename_rule receive_rename_rule = rename_rule::last_component;

namespace {

constexpr USHORT TARGET_NAME_MAX = 255;
constexpr SHORT ATTEMPT_LIMIT = 10;

// The name may end in a backslash, so marking its last component can put
// '$' where the terminating zero was: one more byte keeps the name ended.
using target_name = char[TARGET_NAME_MAX + 2];

enum class frame_wait { frame, cancelled, pipe_failed };

// Reads single bytes until one starts an awaited frame (first or second) or
// is CAN; every other byte is dropped.
frame_wait await_frame(HFILE pipe, UCHAR first, UCHAR second, UCHAR* type)
{
    UCHAR control = 0;
    for (;;) {
        if (!xfer_read_byte(pipe, &control))
            return frame_wait::pipe_failed;
        if (control == first || control == second) {
            *type = control;
            return frame_wait::frame;
        }
        if (control == CAN)
            return frame_wait::cancelled;
    }
}

// '$' in place of the first character of the last component: after the
// last separator of either kind, since the platform takes '/' and '\\'
// alike. The two-thread program marks the first character of the name.
void mark_renamed(char* name)
{
    if (receive_rename_rule == rename_rule::first_character) {
        name[0] = '$';
        return;
    }
    SHORT last = -1;
    for (SHORT i = 0; name[i] != '\0'; ++i) {
        if (name[i] == '\\' || name[i] == '/')
            last = i;
    }
    if (last < 0) {
        name[0] = '$';
        return;
    }
    if (name[last + 1] == '\0')
        name[last + 2] = '\0';
    name[last + 1] = '$';
}

// Turns the end frame's size text into a number: tabs skipped, an optional
// sign, then digits up to the first other character. shown is the 32-bit
// value the message reports; exact tells whether it equals size, never
// matching a text whose value lies outside what a size can be.
bool announced_size_matches(const char* text, ULONG size, ULONG* shown)
{
    while (*text == '\t')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    ULONG wrapped = 0;
    unsigned long long exact = 0;
    bool overflow = false;
    for (; *text >= '0' && *text <= '9'; ++text) {
        UCHAR digit = static_cast<UCHAR>(*text - '0');
        wrapped = wrapped * 10 + digit;
        if (exact > (0xFFFFFFFFULL - digit) / 10)
            overflow = true;
        else
            exact = exact * 10 + digit;
    }
    *shown = negative ? 0U - wrapped : wrapped;
    if (overflow || exact > 0x7FFFFFFFULL)
        return false;  // beyond the signed 32-bit sizes that can be announced
    if (negative)
        return exact == 0 && size == 0;
    return exact == size;
}

// Receives the data and end frames into the open file, and closes it.
void receive_data(HFILE pipe, HFILE file)
{
    SHORT attempts = 0;
    bool end_frame = false;
    ULONG received_total = 0;
    for (;;) {
        if (++attempts == ATTEMPT_LIMIT) {
            xfer_write_byte(pipe, CAN);
            put_line(CANCELLED_EXCESSIVE_ERRORS);
            DosClose(file);
            return;
        }
        UCHAR type = 0;
        frame_wait wait = await_frame(pipe, STX, ETX, &type);
        if (wait == frame_wait::pipe_failed) {
            DosClose(file);
            return;
        }
        if (wait == frame_wait::cancelled) {
            put_line(HOST_CANCELLED);
            DosClose(file);
            return;
        }
        if (type == ETX)
            end_frame = true;  // stays set: a frame after a bad end frame is the end frame
        xfer_frame_read frame = xfer_read_frame(pipe);
        if (frame.pipe_failed) {
            DosClose(file);
            return;
        }
        if (!frame.good) {
            xfer_write_byte(pipe, NAK);
            continue;
        }
        if (end_frame)
            break;

        USHORT written = 0;
        USHORT result = DosWrite(file, xfer_buffer, frame.length, &written);
        if (result != NO_ERROR) {
            put_line_formatted("\r\n<< Error %u writing to file >>\r\n", result);
        } else if (written != frame.length) {
            put_line_formatted("\r\n<< Write request of %u bytes only wrote %u bytes >>\r\n", frame.length,
                               written);
        }
        if (result != NO_ERROR || written != frame.length) {
            xfer_write_byte(pipe, CAN);
            DosClose(file);
            return;
        }
        received_total += frame.length;
        put_text_formatted("Bytes Received: %lu\r", static_cast<unsigned long>(received_total));
        attempts = 0;
        xfer_write_byte(pipe, ACK);
    }

    DosBufReset(file);
    // The size text ends at its first blank. The end frame was good, so its
    // length fits the buffer.
    for (USHORT i = 0; i < XFER_BUFFER_SIZE - 1 && xfer_buffer[i] != 0; ++i) {
        if (xfer_buffer[i] == ' ')
            xfer_buffer[i] = 0;
    }
    ULONG expected = 0;
    ULONG size = file_size(file);
    if (announced_size_matches(reinterpret_cast<const char*>(xfer_buffer), size, &expected)) {
        DosClose(file);
        xfer_write_byte(pipe, ACK);
        return;
    }
    put_line_formatted("\r\n<< Error: Recv'd: %lu bytes, should be %lu bytes >>\r\n",
                       static_cast<unsigned long>(size), static_cast<unsigned long>(expected));
    DosClose(file);
    xfer_write_byte(pipe, CAN);
}

}  // namespace

void receive_file(HFILE pipe)
{
    SHORT attempts = 0;
    UCHAR control = ENQ;
    for (;;) {
        xfer_write_byte(pipe, control);
        if (++attempts == ATTEMPT_LIMIT) {
            xfer_write_byte(pipe, CAN);
            put_line(CANCELLED_EXCESSIVE_ERRORS);
            return;
        }
        UCHAR type = 0;
        frame_wait wait = await_frame(pipe, SOH, SOH, &type);
        if (wait == frame_wait::pipe_failed)
            return;
        if (wait == frame_wait::cancelled) {
            put_line(HOST_CANCELLED);
            return;
        }
        xfer_frame_read frame = xfer_read_frame(pipe);
        if (frame.pipe_failed)
            return;
        if (frame.good)
            break;
        control = NAK;
    }

    target_name name;
    if (!take_header_name(pipe, name, TARGET_NAME_MAX))
        return;

    if (file_exists(name)) {
        mark_renamed(name);
        put_line_formatted("\r\n File exists! Renaming target to %s\r\n", name);
        // The new name is checked as the first was: where it leads out of
        // the folder (tarvik2's '$' folder a link out), nothing is deleted
        // or made.
        if (!name_allowed(pipe, name))
            return;
        DosDelete(name, 0);
    }

    // A new file only: an existing one that the check above missed is never
    // overwritten.
    HFILE file = 0;
    USHORT action = 0;
    USHORT result =
        DosOpen(name, &file, &action, 0, 0, OPEN_CREATE_NEW, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
    if (result != NO_ERROR) {
        put_line_formatted("\r\n Error %u opening (creating) file \"%s\"\r\n", result, name);
        xfer_write_byte(pipe, CAN);
        return;
    }
    xfer_write_byte(pipe, ACK);
    put_line_formatted("\r\nReceiving \"%s\":\r\n\r\n", name);

    receive_data(pipe, file);
}
