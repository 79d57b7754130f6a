// DosRead and DosWrite. A read with bytes held and a write to the console
// each stay inside this file and touch no system call nor atomic
// read-modify-write; everything else is out of line, so that the two calls
// are small enough for link-time optimisation to inline them into the
// relay's byte loop.
#include "console_buffer.h"
#include "critical_section.h"
#include "handle_table.h"
#include "held_writes.h"
#include "platform/os2_calls.h"

namespace {

constexpr HFILE CONSOLE_HANDLE = 1;

[[gnu::noinline]] USHORT read_from_object(handle_object* object, void* buffer, USHORT count, USHORT* count_read)
{
    console_release();  // the read may wait
    return object->read(buffer, count, count_read);
}

// Hands out bytes already received: held of them from next on, at least one.
USHORT take_held(handle_object* object, const unsigned char* next, std::size_t held, void* buffer, USHORT count,
                 USHORT* count_read)
{
    std::size_t taken = held < count ? held : count;
    if (taken == 1)
        *static_cast<unsigned char*>(buffer) = *next;
    else
        std::memcpy(buffer, next, taken);
    object->held_next = next + taken;
    *count_read = static_cast<USHORT>(taken);
    return NO_ERROR;
}

// Held writes leave before any read (held_writes.h).
[[gnu::noinline]] USHORT take_held_after_sending(handle_object* object, void* buffer, USHORT count, USHORT* count_read)
{
    USHORT result = send_held_before_read(object);
    if (result != NO_ERROR) {
        *count_read = 0;
        return result;
    }
    const unsigned char* next = object->held_next;
    return take_held(object, next, static_cast<std::size_t>(object->held_end - next), buffer, count, count_read);
}

[[gnu::noinline]] USHORT write_to_object(HFILE handle, const void* buffer, USHORT count, USHORT* count_written)
{
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    console_release();  // the write may block
    return object->write(buffer, count, count_written);
}

}  // namespace

// Both are declared as plain functions; always_inline asks link-time
// optimisation to inline them anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

[[gnu::always_inline]] USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* count_read)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr) [[unlikely]]
        return ERROR_INVALID_HANDLE;
    const unsigned char* next = object->held_next;
    std::size_t held = static_cast<std::size_t>(object->held_end - next);
    if (held != 0 && count != 0) [[likely]] {
        if (pipe_writes_pending.load(std::memory_order_relaxed)) [[unlikely]]
            return take_held_after_sending(object, buffer, count, count_read);
        return take_held(object, next, held, buffer, count, count_read);
    }
    return read_from_object(object, buffer, count, count_read);
}

[[gnu::always_inline]] USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* count_written)
{
    call_gate gate;
    if (handle == CONSOLE_HANDLE) [[likely]] {
        console_append(buffer, count);
        *count_written = count;
        return NO_ERROR;
    }
    return write_to_object(handle, buffer, count, count_written);
}

#pragma GCC diagnostic pop
