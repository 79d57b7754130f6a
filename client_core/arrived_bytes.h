// Bytes that have already arrived at the pipe, taken in one go: a peek shows
// them, one read takes exactly those that are wanted. Nothing here waits;
// with nothing there a caller goes on with its one-byte reads.
#pragma once

#include "platform/os2_calls.h"

// Room for the run of host bytes a relay takes at a time: one pipe read and
// one console write.
constexpr USHORT HOST_RUN_SIZE = 8192;

// The length of the run of ordinary host bytes at the front: those before
// the first form feed or HOST_LEADIN.
USHORT ordinary_run_length(const UCHAR* bytes, USHORT count);

// Takes up to size bytes that have already arrived into buffer. The result
// and count are the read's; NO_ERROR and count 0 when none have arrived or
// the peek fails (the next read then meets what the pipe holds).
USHORT take_arrived(HFILE pipe, UCHAR* buffer, USHORT size, USHORT* count);

// The same for the run of ordinary bytes at the front of what has arrived:
// count 0 when nothing has, or when the next byte is a form feed or
// HOST_LEADIN.
USHORT take_ordinary_run(HFILE pipe, UCHAR* buffer, USHORT size, USHORT* count);
