#include "xfer_frame.h"

#include "arrived_bytes.h"
#include "protocol.h"

UCHAR xfer_buffer[XFER_BUFFER_SIZE];

UCHAR xfer_checksum(const UCHAR* data, USHORT length)
{
    UCHAR sum = 0;
    for (USHORT i = 0; i < length; ++i)
        sum = static_cast<UCHAR>(sum + data[i]);
    return sum;
}

void xfer_write_byte(HFILE pipe, UCHAR byte)
{
    USHORT written = 0;
    DosWrite(pipe, &byte, 1, &written);
}

xfer_frame_read xfer_read_frame(HFILE pipe)
{
    xfer_frame_read frame{0, false, false};
    UCHAR low = 0;
    UCHAR high = 0;
    if (!xfer_read_byte(pipe, &low) || !xfer_read_byte(pipe, &high)) {
        frame.pipe_failed = true;
        xfer_buffer[0] = 0;
        return frame;
    }
    frame.length = static_cast<USHORT>(low | (high << 8));

    // Bytes beyond what the buffer holds with its terminating zero are read
    // and dropped, so the stream stays in step; such a frame is never good.
    constexpr USHORT STORED_MAX = XFER_BUFFER_SIZE - 1;
    USHORT stored = frame.length < STORED_MAX ? frame.length : STORED_MAX;
    for (USHORT i = 0; i < stored;) {
        // The payload bytes that have already arrived come in one read;
        // the next one that has not is waited for on its own.
        USHORT taken = 0;
        USHORT result = take_arrived(pipe, xfer_buffer + i, static_cast<USHORT>(stored - i), &taken);
        if (!pipe_result_is_fatal(result) && taken != 0) {
            i = static_cast<USHORT>(i + taken);
            continue;
        }
        // A read of nothing leaves the byte as it was.
        if (pipe_result_is_fatal(result) || !xfer_read_byte(pipe, &xfer_buffer[i])) {
            frame.pipe_failed = true;
            xfer_buffer[i] = 0;
            return frame;
        }
        ++i;
    }
    xfer_buffer[stored] = 0;
    for (ULONG i = stored; i < frame.length; ++i) {
        UCHAR dropped = 0;
        if (!xfer_read_byte(pipe, &dropped)) {
            frame.pipe_failed = true;
            return frame;
        }
    }

    UCHAR checksum = 0;
    if (!xfer_read_byte(pipe, &checksum)) {
        frame.pipe_failed = true;
        return frame;
    }
    frame.good = frame.length <= STORED_MAX && checksum == xfer_checksum(xfer_buffer, frame.length);
    return frame;
}

void xfer_write_frame(HFILE pipe, UCHAR type, USHORT length)
{
    USHORT written = 0;
    UCHAR header[3] = {type, static_cast<UCHAR>(length & 0xFF), static_cast<UCHAR>(length >> 8)};
    UCHAR checksum = xfer_checksum(xfer_buffer, length);
    DosWrite(pipe, &header[0], 1, &written);
    DosWrite(pipe, &header[1], 2, &written);
    DosWrite(pipe, xfer_buffer, length, &written);
    DosWrite(pipe, &checksum, 1, &written);
}
