#include "system_calls.h"

#include <windows.h>

namespace win32 {

namespace {

// Waits for an overlapped call that ReadFile or WriteFile began (started:
// what that call returned).
error finish(HANDLE pipe, OVERLAPPED* pending, BOOL started, unsigned long* transferred)
{
    if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return ::GetLastError();
    DWORD done = 0;
    BOOL finished = ::GetOverlappedResult(pipe, pending, &done, TRUE);
    *transferred = done;
    return finished ? 0 : ::GetLastError();
}

}  // namespace

error open_pipe(const char* name, handle* opened)
{
    // The host may identify the user but not act as the user.
    HANDLE pipe = ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return ::GetLastError();
    *opened = pipe;
    return 0;
}

handle create_event()
{
    return ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

error read_waiting(handle pipe, handle event, void* buffer, unsigned long size, unsigned long* got)
{
    OVERLAPPED pending{};
    pending.hEvent = event;
    error failure = finish(pipe, &pending, ::ReadFile(pipe, buffer, size, nullptr, &pending), got);
    return failure == ERROR_MORE_DATA ? 0 : failure;
}

error arrived_in(handle pipe, unsigned long* available)
{
    DWORD count = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &count, nullptr))
        return ::GetLastError();
    *available = count;
    return 0;
}

error write_waiting(handle pipe, handle event, const void* bytes, unsigned long count, unsigned long* put)
{
    OVERLAPPED pending{};
    pending.hEvent = event;
    return finish(pipe, &pending, ::WriteFile(pipe, bytes, count, nullptr, &pending), put);
}

error close(handle object)
{
    return ::CloseHandle(object) ? 0 : ::GetLastError();
}

}  // namespace win32
