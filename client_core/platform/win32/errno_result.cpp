// The result code of a failed call of the C runtime (DosDelete's unlink):
// the runtime keeps the system's own code in _doserrno, which
// system_errors.h maps; errno is only a coarse copy of it.
#include "errors.h"

#include <cerrno>
#include <cstdlib>

#include "system_errors.h"

USHORT result_of_errno(int error, io_kind)
{
    unsigned long code = _doserrno;
    if (code != 0)
        return result_of_system_error(code, system_call::other);
    return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}

// Windows itself tells a missing folder of the path (3) from a missing file
// (2), and the runtime keeps that code.
USHORT result_of_path_errno(int error, const std::string&)
{
    return result_of_errno(error);
}
