#include "system_calls.h"

#include <windows.h>

#include <process.h>

#include <atomic>

namespace win32 {

namespace {

std::atomic<void (*)()> signal_handler{nullptr};

BOOL WINAPI on_signal(DWORD)
{
    if (void (*handler)() = signal_handler.load())
        handler();
    return FALSE;
}

}  // namespace

void on_console_signal(void (*handler)())
{
    signal_handler.store(handler);
    ::SetConsoleCtrlHandler(on_signal, TRUE);
}

void end_now(unsigned status)
{
    ::TerminateProcess(::GetCurrentProcess(), status);
    ::ExitProcess(status);  // not reached: the process has ended
}

void sleep_for_ever()
{
    for (;;)
        ::Sleep(INFINITE);
}

bool start_thread(void (*routine)(void*), void* argument, unsigned stack_size)
{
    return ::_beginthread(routine, stack_size, argument) != static_cast<uintptr_t>(-1);
}

}  // namespace win32
