// The descriptor objects of fd_object.h over descriptors of the C runtime
// and the Win32 handles behind them.
#include "fd_object.h"

#include "system_calls.h"
#include "system_errors.h"

namespace {

constexpr USHORT DEVICE_ATTRIBUTE_CHARACTER = 0x8000;
constexpr USHORT DEVICE_ATTRIBUTE_CONSOLE_INPUT = 0x0001;
constexpr USHORT DEVICE_ATTRIBUTE_CONSOLE_OUTPUT = 0x0002;

USHORT result_of(win32::error failure)
{
    return result_of_system_error(failure, system_call::other);
}

}  // namespace

USHORT fd_object::read(void* buffer, USHORT count, USHORT* count_read)
{
    unsigned long got = 0;
    win32::error failure = win32::read(win32::handle_of_descriptor(fd_), buffer, count, &got);
    *count_read = static_cast<USHORT>(got);
    return result_of(failure);
}

USHORT fd_object::write(const void* buffer, USHORT count, USHORT* count_written)
{
    unsigned long put = 0;
    win32::error failure = win32::write(win32::handle_of_descriptor(fd_), buffer, count, &put);
    *count_written = static_cast<USHORT>(put);
    return result_of(failure);
}

USHORT fd_object::handle_type(USHORT* type, USHORT* device_attribute)
{
    return handle_type_of_fd(fd_, type, device_attribute);
}

USHORT fd_object::seek(LONG distance, USHORT method, ULONG* new_position)
{
    // The three methods have the same numbers in Win32.
    if (method != FILE_BEGIN && method != FILE_CURRENT && method != FILE_END)
        return ERROR_INVALID_PARAMETER;
    unsigned long long position = 0;
    win32::error failure = win32::seek(win32::handle_of_descriptor(fd_), distance, method, &position);
    if (failure == 0)
        *new_position = static_cast<ULONG>(position);
    return result_of(failure);
}

USHORT fd_object::close()
{
    return win32::close_descriptor(fd_) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

USHORT fd_object::apply_state(USHORT new_state)
{
    return set_close_on_exec(fd_, (new_state & OPEN_NO_INHERIT) != 0);
}

USHORT handle_type_of_fd(int fd, USHORT* type, USHORT* device_attribute)
{
    win32::handle_kind kind = win32::handle_kind::unknown;
    win32::error failure = win32::kind_of(win32::handle_of_descriptor(fd), &kind);
    if (failure != 0)
        return result_of(failure);
    *device_attribute = 0;
    switch (kind) {
    case win32::handle_kind::disk:
    case win32::handle_kind::unknown:
        *type = HANDTYPE_FILE;
        break;
    case win32::handle_kind::pipe:
        *type = HANDTYPE_PIPE;
        break;
    case win32::handle_kind::console_input:
        *type = HANDTYPE_DEVICE;
        *device_attribute = DEVICE_ATTRIBUTE_CHARACTER | DEVICE_ATTRIBUTE_CONSOLE_INPUT;
        break;
    case win32::handle_kind::console_output:
        *type = HANDTYPE_DEVICE;
        *device_attribute = DEVICE_ATTRIBUTE_CHARACTER | DEVICE_ATTRIBUTE_CONSOLE_OUTPUT;
        break;
    case win32::handle_kind::other_character_device:
        *type = HANDTYPE_DEVICE;
        *device_attribute = DEVICE_ATTRIBUTE_CHARACTER;
        break;
    }
    return NO_ERROR;
}

USHORT set_close_on_exec(int fd, bool on)
{
    return result_of(win32::set_inherited(win32::handle_of_descriptor(fd), !on));
}
