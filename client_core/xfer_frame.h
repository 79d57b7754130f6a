// Transfer frames: type byte, 16-bit little-endian length, payload, checksum.
//
// The client writes and reads frames with code of its own, apart from the
// host library's (host/xfer_frames.h) on purpose: each side is tested
// against the other, so the two share no code that could carry one
// mistake into both.
#pragma once

#include "platform/os2_calls.h"
#include "protocol.h"

constexpr USHORT XFER_BUFFER_SIZE = 1024;

// The payload of the frame just read or about to be written. A payload read
// into it is followed by a zero byte.
extern UCHAR xfer_buffer[XFER_BUFFER_SIZE];

UCHAR xfer_checksum(const UCHAR* data, USHORT length);

struct xfer_frame_read {
    USHORT length;     // the length as the frame announced it
    bool good;         // checksum matched and the payload fitted xfer_buffer
    bool pipe_failed;  // the pipe failed before the frame was complete
};

// Reads the rest of a frame after its type byte.
xfer_frame_read xfer_read_frame(HFILE pipe);

// Writes a frame whose payload is the first length bytes of xfer_buffer.
void xfer_write_frame(HFILE pipe, UCHAR type, USHORT length);

// One byte from the pipe: false when the pipe failed for good. A read that
// delivers nothing leaves byte unchanged. Inline, as it runs for every byte
// of a frame.
[[gnu::always_inline]] inline bool xfer_read_byte(HFILE pipe, UCHAR* byte)
{
    USHORT count = 0;
    UCHAR received = 0;
    USHORT result = DosRead(pipe, &received, 1, &count);
    if (pipe_result_is_fatal(result))
        return false;
    if (count == 1)
        *byte = received;
    return true;
}

void xfer_write_byte(HFILE pipe, UCHAR byte);
