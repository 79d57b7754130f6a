// DosRead, DosWrite, DosPeekNmPipe and pipe_show_arrived. A one-byte read
// of a byte already received and a write to the console that fits each take
// one inline path that touches no system call, no atomic read-modify-write
// and no function call: it checks the attention word (attention.h), does its
// work in registers and stores the caller's results last, after the gate at
// the exit, so that the compiler can hand the byte on to the caller's next
// step in a register. Everything else goes to the out-of-line paths, which
// keep both gates. The loop is bound by its stores (one a cycle on some
// processors), so a one-byte call never lets the caller's variables escape
// to memory. A run of arrived bytes goes from the object's buffer to the
// console uncopied (pipe_show_arrived). See docs/PLATFORM-fast-paths.md.
#include <type_traits>

#include "attention.h"
#include "console_buffer.h"
#include "critical_section.h"
#include "find_either.h"
#include "handle_table.h"
#include "held_writes.h"
#include "platform/os2_calls.h"

namespace {

// Hands out bytes already received: `ahead` of them from next on, at least
// one.
USHORT take_read_ahead(handle_object* object, const unsigned char* next, std::size_t ahead, void* buffer,
                       USHORT count, USHORT* count_read)
{
    std::size_t taken = ahead < count ? ahead : count;
    std::memcpy(buffer, next, taken);
    object->read_ahead_next = next + taken;
    *count_read = static_cast<USHORT>(taken);
    return NO_ERROR;
}

[[gnu::noinline]] USHORT read_slow(HFILE handle, void* buffer, USHORT count, USHORT* count_read)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    if (object->read_ahead_next != object->read_ahead_end && count != 0) {
        // Held writes leave before any read (held_writes.h).
        if (pipe_writes_pending()) {
            USHORT result = send_held_before_read(object);
            if (result != NO_ERROR) {
                *count_read = 0;
                return result;
            }
        }
        const unsigned char* next = object->read_ahead_next;
        return take_read_ahead(object, next, static_cast<std::size_t>(object->read_ahead_end - next), buffer, count,
                               count_read);
    }
    console_release();  // the read may wait
    call_inside inside(object);
    return object->read(buffer, count, count_read);
}

[[gnu::noinline]] USHORT write_slow(HFILE handle, const void* buffer, USHORT count, USHORT* count_written)
{
    call_gate gate;
    if (handle == STANDARD_OUTPUT) {
        console_append(buffer, count);
        *count_written = count;
        return NO_ERROR;
    }
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    console_release();  // the write may block
    call_inside inside(object);
    return object->write(buffer, count, count_written);
}

// The slow paths get copies of a one-byte buffer and of the count word, so
// that the caller's variables need not live in memory: in a byte loop every
// store counts.
template <typename buffer_type, USHORT (*slow)(HFILE, buffer_type*, USHORT, USHORT*)>
[[gnu::always_inline]] inline USHORT with_copies(HFILE handle, buffer_type* buffer, USHORT count, USHORT* counted)
{
    USHORT counted_copy = *counted;
    USHORT result = 0;
    if (count == 1) {
        unsigned char byte = *static_cast<const unsigned char*>(buffer);
        result = slow(handle, &byte, 1, &counted_copy);
        if constexpr (!std::is_const_v<buffer_type>)
            *static_cast<unsigned char*>(buffer) = byte;
    } else {
        result = slow(handle, buffer, count, &counted_copy);
    }
    *counted = counted_copy;
    return result;
}

}  // namespace

// Both are declared as plain functions; always_inline asks link-time
// optimisation to inline them anyway.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

[[gnu::always_inline]] USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* count_read)
{
    handle_object* object = find_handle(handle);
    if (fast_path_open() && object != nullptr && count == 1) [[likely]] {
        const unsigned char* next = object->read_ahead_next;
        if (next != object->read_ahead_end) [[likely]] {
            unsigned char byte = *next;
            object->read_ahead_next = next + 1;
            critical_section_gate();
            *static_cast<unsigned char*>(buffer) = byte;
            *count_read = 1;
            return NO_ERROR;
        }
    }
    return with_copies<void, read_slow>(handle, buffer, count, count_read);
}

[[gnu::always_inline]] USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* count_written)
{
    if (handle == STANDARD_OUTPUT && fast_path_open() && console_append_fast(buffer, count)) [[likely]] {
        critical_section_gate();
        *count_written = count;
        return NO_ERROR;
    }
    return with_copies<const void, write_slow>(handle, buffer, count, count_written);
}

#pragma GCC diagnostic pop

// Out of line: a caller peeks once for a whole run of bytes. Only the
// bytes are needed by most callers, so the other outputs may be null.
USHORT DosPeekNmPipe(HFILE handle, void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state)
{
    call_gate gate;
    USHORT counted = 0;
    AVAILDATA found{};
    USHORT pipe_state = 0;
    USHORT result = ERROR_INVALID_PARAMETER;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        result = ERROR_INVALID_HANDLE;
    else if (buffer != nullptr || size == 0)
        result = object->peek(buffer, size, &counted, &found, &pipe_state);
    if (count != nullptr)
        *count = counted;
    if (available != nullptr)
        *available = found;
    if (state != nullptr)
        *state = pipe_state;
    return result;
}

// What a peek, a read of the bytes before the first stop byte and a console
// write of them would do, with the bytes taken from where the object holds
// them: looked at once and written out from there (or copied once into the
// console buffer, for a short run).
USHORT pipe_show_arrived(HFILE handle, UCHAR stop, UCHAR other_stop, USHORT* count)
{
    call_gate gate;
    *count = 0;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return NO_ERROR;
    if (object->read_ahead_next == object->read_ahead_end) {
        // What the pipe has comes into the object's buffer without a wait.
        USHORT peeked = 0;
        AVAILDATA available{};
        USHORT state = 0;
        if (object->peek(nullptr, 0, &peeked, &available, &state) != NO_ERROR)
            return NO_ERROR;
    }
    const unsigned char* next = object->read_ahead_next;
    auto ahead = static_cast<std::size_t>(object->read_ahead_end - next);
    std::size_t run = find_either(next, ahead < 0xFFFF ? ahead : 0xFFFF, stop, other_stop);
    if (run == 0)
        return NO_ERROR;
    // Held writes leave before any read (held_writes.h).
    if (pipe_writes_pending()) {
        USHORT result = send_held_before_read(object);
        if (result != NO_ERROR)
            return result;
    }
    console_append(next, run);
    object->read_ahead_next = next + run;
    *count = static_cast<USHORT>(run);
    return NO_ERROR;
}
