#include "arrived_bytes.h"

#include <cstring>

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

USHORT ordinary_run_length(const UCHAR* bytes, USHORT count)
{
    const void* leadin = std::memchr(bytes, HOST_LEADIN, count);
    auto before_leadin = static_cast<USHORT>(leadin != nullptr ? static_cast<const UCHAR*>(leadin) - bytes : count);
    const void* form_feed = std::memchr(bytes, FORM_FEED, before_leadin);
    return static_cast<USHORT>(form_feed != nullptr ? static_cast<const UCHAR*>(form_feed) - bytes : before_leadin);
}

USHORT take_arrived(HFILE pipe, UCHAR* buffer, USHORT size, USHORT* count)
{
    return read_exactly(pipe, buffer, peek_arrived(pipe, buffer, size), count);
}

USHORT take_ordinary_run(HFILE pipe, UCHAR* buffer, USHORT size, USHORT* count)
{
    return read_exactly(pipe, buffer, ordinary_run_length(buffer, peek_arrived(pipe, buffer, size)), count);
}
