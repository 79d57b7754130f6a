#include "arrived_bytes.h"

#include "protocol.h"

namespace {

// What a peek shows; 0 when it fails.
USHORT peek_arrived(HFILE pipe, UCHAR* buffer, USHORT size)
{
    USHORT count = 0;
    AVAILDATA available{};
    USHORT state = 0;
    if (DosPeekNmPipe(pipe, buffer, size, &count, &available, &state) != NO_ERROR)
        return 0;
    return count;
}

USHORT read_exactly(HFILE pipe, UCHAR* buffer, USHORT wanted, USHORT* count)
{
    *count = 0;
    if (wanted == 0)
        return NO_ERROR;
    return DosRead(pipe, buffer, wanted, count);
}

}  // namespace

USHORT take_arrived(HFILE pipe, UCHAR* buffer, USHORT size, USHORT* count)
{
    return read_exactly(pipe, buffer, peek_arrived(pipe, buffer, size), count);
}

USHORT show_ordinary_run(HFILE pipe, USHORT* count)
{
    return pipe_show_arrived(pipe, HOST_LEADIN, FORM_FEED, count);
}
