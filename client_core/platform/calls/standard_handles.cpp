#include "standard_handles.h"

#include "console_buffer.h"

constinit standard_input_object standard_input;
constinit console_object standard_output;

namespace {

constexpr int STANDARD_OUTPUT_FD = 1;

}  // namespace

USHORT console_object::read(void*, USHORT, USHORT* count_read)
{
    *count_read = 0;
    return ERROR_ACCESS_DENIED;
}

USHORT console_object::write(const void* buffer, USHORT count, USHORT* count_written)
{
    console_append(buffer, count);
    *count_written = count;
    return NO_ERROR;
}

USHORT console_object::handle_type(USHORT* type, USHORT* device_attribute)
{
    return handle_type_of_fd(STANDARD_OUTPUT_FD, type, device_attribute);
}

USHORT console_object::seek(LONG distance, USHORT method, ULONG* new_position)
{
    console_flush();
    fd_object plain(STANDARD_OUTPUT_FD, state);
    return plain.seek(distance, method, new_position);
}

USHORT console_object::apply_state(USHORT new_state)
{
    return set_close_on_exec(STANDARD_OUTPUT_FD, (new_state & OPEN_NO_INHERIT) != 0);
}
