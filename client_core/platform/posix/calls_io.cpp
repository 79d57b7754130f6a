// DosRead and DosWrite. A one-byte read with bytes held and a write to the
// console each stay inside this file and touch no system call, so that with
// link-time optimisation the relay's byte loop inlines them.
#include "console_buffer.h"
#include "critical_section.h"
#include "handle_table.h"
#include "platform/os2_calls.h"

namespace {

constexpr HFILE CONSOLE_HANDLE = 1;

}  // namespace

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* count_read)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr) [[unlikely]]
        return ERROR_INVALID_HANDLE;
    const unsigned char* next = object->held_next;
    std::size_t held = static_cast<std::size_t>(object->held_end - next);
    if (held != 0 && count != 0) [[likely]] {
        std::size_t taken = held < count ? held : count;
        if (taken == 1)
            *static_cast<unsigned char*>(buffer) = *next;
        else
            std::memcpy(buffer, next, taken);
        object->held_next = next + taken;
        *count_read = static_cast<USHORT>(taken);
        return NO_ERROR;
    }
    return object->read(buffer, count, count_read);
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* count_written)
{
    call_gate gate;
    if (handle == CONSOLE_HANDLE) [[likely]] {
        console_append(buffer, count);
        *count_written = count;
        return NO_ERROR;
    }
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    return object->write(buffer, count, count_written);
}
