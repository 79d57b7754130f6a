#include <cstdio>
#include <cstring>

#include "arrived_bytes.h"
#include "console.h"
#include "file_info.h"
#include "protocol.h"
#include "transfer.h"
#include "transfer_common.h"
#include "xfer_frame.h"

namespace {

constexpr USHORT SOURCE_NAME_MAX = 127;
constexpr USHORT DATA_BLOCK_SIZE = 256;
constexpr SHORT ATTEMPT_LIMIT = 10;
constexpr SHORT STRAY_BYTE_LIMIT = 10;

enum class answer { ack, nak, cancelled, pipe_failed };

// Waits for the host to be ready: ENQ. Other bytes pause 500 ms each, ten of
// them give up.
bool await_ready(HFILE pipe)
{
    UCHAR control = 0;  // a read of nothing repeats the last byte
    for (SHORT waits = 0;; ++waits) {
        if (waits == STRAY_BYTE_LIMIT) {
            xfer_write_byte(pipe, CAN);
            status_line("\r\nTimeout - Xfer Cancelled\r\n");
            return false;
        }
        if (!xfer_read_byte(pipe, &control))
            return false;
        if (control == ENQ)
            return true;
        if (control == CAN) {
            status_line("\r\n Cancelled!\r\n");
            put_line("\r\n Receiver Cancelled!\r\n");
            return false;
        }
        DosSleep(500);
    }
}

// Reads the header frame, answering bad ones with NAK; the name is left in
// xfer_buffer.
bool receive_header(HFILE pipe)
{
    for (SHORT attempts = 1;; ++attempts) {
        if (attempts == ATTEMPT_LIMIT) {
            xfer_write_byte(pipe, CAN);
            put_line(CANCELLED_EXCESSIVE_ERRORS);
            return false;
        }
        UCHAR control = 0;
        do {
            if (!xfer_read_byte(pipe, &control))
                return false;
            if (control == CAN) {
                put_line(HOST_CANCELLED);
                return false;
            }
        } while (control != SOH);
        xfer_frame_read frame = xfer_read_frame(pipe);
        if (frame.pipe_failed)
            return false;
        if (frame.good)
            return true;
        xfer_write_byte(pipe, NAK);
    }
}

// Before a frame is written: what the host had sent by then cannot answer
// it, so it is read off and dropped. Else a doubled ACK would pass for the
// answer to the next frame too, and the frame after it would go out before
// the host had taken that one. A CAN among those bytes still ends the
// transfer (false): a host that cancels sends nothing more.
bool drop_stale_answers(HFILE pipe)
{
    UCHAR stale[64];
    for (;;) {
        USHORT count = 0;
        USHORT result = take_arrived(pipe, stale, sizeof stale, &count);
        if (pipe_result_is_fatal(result) || count == 0)
            return true;  // a failed pipe is met by the wait for the answer
        if (std::memchr(stale, CAN, count) != nullptr)
            return false;
    }
}

// The host's answer to a data frame; other bytes are waited through.
answer await_data_answer(HFILE pipe)
{
    UCHAR control = 0;
    for (;;) {
        if (!xfer_read_byte(pipe, &control))
            return answer::pipe_failed;
        if (control == ACK)
            return answer::ack;
        if (control == NAK)
            return answer::nak;
        if (control == CAN)
            return answer::cancelled;
        DosSleep(0);
    }
}

// Sends the file in blocks; false when the transfer ended in the data phase.
bool send_data(HFILE pipe, HFILE file)
{
    ULONG sent_total = 0;
    for (;;) {
        USHORT length = 0;
        if (DosRead(file, xfer_buffer, DATA_BLOCK_SIZE, &length) != NO_ERROR)
            length = 0;  // a failed read ends the data like the end of the file
        if (length == 0) {
            put_text_formatted("Bytes Sent: %lu\r", static_cast<unsigned long>(sent_total));
            return true;
        }
        answer reply;
        do {
            if (!drop_stale_answers(pipe)) {
                reply = answer::cancelled;
                break;
            }
            xfer_write_frame(pipe, STX, length);
            reply = await_data_answer(pipe);
        } while (reply == answer::nak);
        if (reply == answer::pipe_failed)
            return false;
        if (reply == answer::cancelled) {
            status_line("\r\nReceiver Cancelled\r\n");
            return false;
        }
        sent_total += length;
        put_text_formatted("Bytes Sent: %lu\r", static_cast<unsigned long>(sent_total));
    }
}

// Sends the end frame with the file's size until the host answers it.
void send_end(HFILE pipe, HFILE file)
{
    for (;;) {
        int length = std::snprintf(reinterpret_cast<char*>(xfer_buffer), XFER_BUFFER_SIZE, "%lu",
                                   static_cast<unsigned long>(file_size(file)));
        if (!drop_stale_answers(pipe)) {
            status_line("\r\nReceiver Cancelled!\r\n");
            return;
        }
        xfer_write_frame(pipe, ETX, static_cast<USHORT>(length));
        for (SHORT waits = 0;; ++waits) {
            if (waits == STRAY_BYTE_LIMIT) {
                status_line("\r\nTimeout - Transmission Cancelled!\r\n");
                return;
            }
            // Cleared for every read, so a read of nothing can never pass
            // for the ACK that answered the last data frame.
            UCHAR control = 0;
            if (!xfer_read_byte(pipe, &control))
                return;
            if (control == ACK)
                return;
            if (control == NAK)
                break;
            if (control == CAN) {
                status_line("\r\nReceiver Cancelled!\r\n");
                return;
            }
            DosSleep(1000);
        }
    }
}

}  // namespace

void send_file(HFILE pipe)
{
    if (!await_ready(pipe) || !receive_header(pipe))
        return;

    char name[SOURCE_NAME_MAX + 1];
    if (!take_header_name(pipe, name, SOURCE_NAME_MAX))
        return;

    HFILE file = 0;
    USHORT action = 0;
    USHORT result =
        DosOpen(name, &file, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0);
    if (result != NO_ERROR) {
        put_line_formatted("\r\n Error %u opening file \"%s\"\r\n", result, name);
        xfer_write_byte(pipe, CAN);
        return;
    }
    xfer_write_byte(pipe, ACK);

    if (send_data(pipe, file))
        send_end(pipe, file);
    DosClose(file);
}
