// Bytes that have already arrived at the pipe, taken in one go: a peek shows
// them, one read takes exactly those that are wanted; a relay's run of them
// goes to the console in one call. Nothing here waits; with nothing there a
// caller goes on with its one-byte reads.
#pragma once

#include "platform/os2_calls.h"

// The most a relay shows with one call.
constexpr USHORT HOST_RUN_SIZE = 0xFFFF;

// Takes up to size bytes that have already arrived into buffer. The result
// and count are the read's; NO_ERROR and count 0 when none have arrived or
// the peek fails (the next read then meets what the pipe holds).
USHORT take_arrived(HFILE pipe, UCHAR* buffer, USHORT size, USHORT* count);

// Shows the run of ordinary host bytes at the front of what has arrived,
// those before the first form feed or HOST_LEADIN, on the console, as a read
// of them and a console write would (pipe_show_arrived). The result and
// count are the read's: count 0 when nothing has arrived, or when the next
// byte is a form feed or HOST_LEADIN.
USHORT show_ordinary_run(HFILE pipe, USHORT* count);
