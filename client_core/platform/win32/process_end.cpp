// How the process ends at once on Windows.
#include "backend.h"

#include "system_calls.h"

void end_now(int status)
{
    win32::end_now(static_cast<unsigned>(status));
}

void report_typed_lost() {}
