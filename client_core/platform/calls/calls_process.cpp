// Sleeping, the critical section and the end of the process.
#include <sched.h>
#include <time.h>

#include <cerrno>

#include "console_buffer.h"
#include "held_writes.h"
#include "critical_section.h"
#include "platform/os2_calls.h"
#include "process_end.h"

USHORT DosSleep(ULONG milliseconds)
{
    call_gate gate;
    flush_before_wait();
    if (milliseconds == 0) {
        ::sched_yield();
        return NO_ERROR;
    }
    timespec left = {static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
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
