// How the process ends at once on POSIX.
#include "process_end.h"

#include <unistd.h>

void end_now(int status)
{
    ::_exit(status);
}
