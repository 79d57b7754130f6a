#include "errors.h"

#include <sys/stat.h>

#include <cerrno>

#include "socket_listing.h"

namespace {

// The folder that holds the last component of path: "" for a name alone.
std::string folder_of(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";  // "/" or "": no folder that could be missing
    std::size_t slash = path.rfind('/', end);
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash + 1);
}

bool is_socket(const std::string& path)
{
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISSOCK(facts.st_mode);
}

}  // namespace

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
    case EXDEV:  // a name from the host that leads out of the client's folder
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

USHORT result_of_path_errno(int error, const std::string& path)
{
    if (error != ENOENT)
        return result_of_errno(error);
    std::string folder = folder_of(path);
    struct stat facts {};
    if (folder.empty() || (::stat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode)))
        return ERROR_FILE_NOT_FOUND;
    return ERROR_PATH_NOT_FOUND;
}

USHORT result_of_pipe_open_errno(int error, const std::string& path)
{
    switch (error) {
    case EAGAIN:
        return ERROR_PIPE_BUSY;  // the queue of a listening socket is full
    case ECONNREFUSED:
        // Also what a file that is no socket, or a socket file left behind
        // by a host that died, gives.
        if (!is_socket(path) || listener_at(path) == listener_state::absent)
            return ERROR_FILE_NOT_FOUND;
        return ERROR_PIPE_BUSY;
    default:
        // ENOENT, ENOTDIR, EACCES and EPERM read as they do for files.
        return result_of_path_errno(error, path);
    }
}
