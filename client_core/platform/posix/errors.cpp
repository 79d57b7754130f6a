#include "errors.h"

#include <cerrno>

USHORT result_of_errno(int error, io_kind kind)
{
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
    case ELOOP:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
        return ERROR_WRITE_PROTECT;
    case EIO:
        if (kind == io_kind::write)
            return ERROR_WRITE_FAULT;
        if (kind == io_kind::read)
            return ERROR_READ_FAULT;
        return ERROR_GEN_FAILURE;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    default:
        return ERROR_GEN_FAILURE;
    }
}

USHORT result_of_pipe_open_errno(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case EAGAIN:
        return ERROR_PIPE_BUSY;
    default:
        // ENOENT, ENOTDIR, EACCES and EPERM read as they do for files.
        return result_of_errno(error);
    }
}
