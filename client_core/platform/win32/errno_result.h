// The result code of a failed call of the C runtime (DosDelete's unlink).
// The runtime keeps the system's own code in _doserrno, which
// system_errors.h maps; errno is only a coarse copy of it. Windows itself
// tells a missing folder of a path (3) from a missing file (2), and the
// runtime keeps that code.
#pragma once

#include "platform/os2_calls.h"

USHORT result_of_runtime_error(int error);
