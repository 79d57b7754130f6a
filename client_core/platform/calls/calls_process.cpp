// Sleeping, the critical section and the end of the process.
#include <chrono>
#include <thread>

#include "critical_section.h"
#include "held_writes.h"
#include "platform/os2_calls.h"
#include "process_end.h"

USHORT DosSleep(ULONG milliseconds)
{
    call_gate gate;
    flush_before_wait();
    // The standard library's sleep goes on after a signal that interrupts
    // it, for the rest of the time.
    if (milliseconds == 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    return NO_ERROR;
}

// Every action ends the whole process: the programs know no other.
void DosExit(USHORT, USHORT status)
{
    critical_section_gate();
    end_process(status);
}

USHORT DosEnterCritSec()
{
    call_gate gate;
    return critical_section_enter();
}

USHORT DosExitCritSec()
{
    call_gate gate;
    return critical_section_exit();
}
