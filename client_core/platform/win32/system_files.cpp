#include "system_calls.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

namespace win32 {

handle no_handle()
{
    return INVALID_HANDLE_VALUE;
}

handle handle_of_descriptor(int fd)
{
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

int descriptor_over(handle opened, bool read, bool write)
{
    int flags = read && write ? _O_RDWR : write ? _O_WRONLY : _O_RDONLY;
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(opened), flags | _O_BINARY);
    if (fd < 0)
        ::CloseHandle(opened);
    return fd;
}

bool close_descriptor(int fd)
{
    return ::_close(fd) == 0;
}

error read(handle from, void* buffer, unsigned long count, unsigned long* got)
{
    DWORD done = 0;
    *got = 0;
    if (!::ReadFile(from, buffer, count, &done, nullptr)) {
        DWORD failure = ::GetLastError();
        return failure == ERROR_BROKEN_PIPE || failure == ERROR_HANDLE_EOF ? 0 : failure;
    }
    *got = done;
    return 0;
}

error write(handle to, const void* bytes, unsigned long count, unsigned long* put)
{
    const auto* next = static_cast<const unsigned char*>(bytes);
    *put = 0;
    while (*put < count) {
        DWORD done = 0;
        if (!::WriteFile(to, next + *put, count - *put, &done, nullptr))
            return ::GetLastError();
        *put += done;
    }
    return 0;
}

error seek(handle file, long long distance, int method, unsigned long long* position)
{
    LARGE_INTEGER move{};
    move.QuadPart = distance;
    LARGE_INTEGER now{};
    if (!::SetFilePointerEx(file, move, &now, static_cast<DWORD>(method)))
        return ::GetLastError();
    *position = static_cast<unsigned long long>(now.QuadPart);
    return 0;
}

error flush(handle file)
{
    return ::FlushFileBuffers(file) ? 0 : ::GetLastError();
}

error set_inherited(handle object, bool inherited)
{
    DWORD flags = 0;
    if (!::GetHandleInformation(object, &flags))
        return ::GetLastError();
    if (((flags & HANDLE_FLAG_INHERIT) != 0) == inherited)
        return 0;
    return ::SetHandleInformation(object, HANDLE_FLAG_INHERIT, inherited ? HANDLE_FLAG_INHERIT : 0) ? 0
                                                                                                     : ::GetLastError();
}

error kind_of(handle object, handle_kind* kind)
{
    ::SetLastError(0);
    switch (::GetFileType(object)) {
    case FILE_TYPE_DISK:
        *kind = handle_kind::disk;
        return 0;
    case FILE_TYPE_PIPE:  // pipes and sockets
        *kind = handle_kind::pipe;
        return 0;
    case FILE_TYPE_CHAR: {
        // A console answers GetConsoleMode, the NUL device and a serial
        // line do not; only a console's input has input events.
        DWORD mode = 0;
        DWORD events = 0;
        if (!::GetConsoleMode(object, &mode))
            *kind = handle_kind::other_character_device;
        else if (::GetNumberOfConsoleInputEvents(object, &events))
            *kind = handle_kind::console_input;
        else
            *kind = handle_kind::console_output;
        return 0;
    }
    default:
        *kind = handle_kind::unknown;
        return ::GetLastError();
    }
}

error open_file(const char* name, const file_request& request, opened_file* opened)
{
    DWORD access = (request.read ? GENERIC_READ : 0) | (request.write ? GENERIC_WRITE : 0);
    DWORD sharing = (request.share_read ? FILE_SHARE_READ : 0) | (request.share_write ? FILE_SHARE_WRITE : 0) |
                    (request.share_delete ? FILE_SHARE_DELETE : 0);
    DWORD how = request.how == disposition::create_new    ? CREATE_NEW
                : request.how == disposition::open_always ? OPEN_ALWAYS
                                                          : OPEN_EXISTING;
    HANDLE file = ::CreateFileA(name, access, sharing, nullptr, how, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return ::GetLastError();
    opened->existed = how == OPEN_EXISTING || (how == OPEN_ALWAYS && ::GetLastError() == ERROR_ALREADY_EXISTS);
    opened->on_disk = ::GetFileType(file) == FILE_TYPE_DISK;
    opened->file = file;
    return 0;
}

}  // namespace win32
