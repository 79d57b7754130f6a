#include "errno_result.h"

#include <cerrno>
#include <cstdlib>

#include "system_errors.h"

USHORT result_of_runtime_error(int error)
{
    unsigned long code = _doserrno;
    if (code != 0)
        return result_of_system_error(code, system_call::other);
    return error == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_GEN_FAILURE;
}
