// The result codes of the platform calls for the error codes of Windows
// (GetLastError). Below 256 Windows kept the DOS and OS/2 numbering, so
// those codes are already the numbers the programs test and show; the few
// that say a pipe is gone become 109. Plain types, so that the table builds
// and is tested on any platform.
#pragma once

#include "platform/os2_calls.h"

// What failed: the meaning of some codes depends on it.
enum class system_call { open, pipe_read, pipe_write, other };

// Code 0 (no error) gives NO_ERROR.
USHORT result_of_system_error(unsigned long code, system_call call);
