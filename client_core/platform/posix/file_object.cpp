#include "file_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "backend.h"
#include "errors.h"
#include "line_object.h"
#include "resolve_beneath.h"

namespace {

enum : USHORT { ACTION_EXISTED = 1, ACTION_CREATED = 2 };
constexpr USHORT ACCESS_MASK = 0x0007;
constexpr USHORT ACCESS_WRITE_ONLY = 0x0001;
constexpr mode_t NEW_FILE_MODE = 0666;  // less the umask
constexpr int OPEN_OR_CREATE_ROUNDS = 3;

int open_retrying(const char* path, int flags)
{
    bool beneath = names_confined();
    int fd = -1;
    do {
        fd = beneath ? open_beneath(path, flags, NEW_FILE_MODE) : ::open(path, flags, NEW_FILE_MODE);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// stat(2) of a name, resolved as the open will resolve it.
int stat_name(const char* path, struct stat* facts)
{
    if (!names_confined())
        return ::stat(path, facts);
    int fd = open_beneath(path, O_PATH, 0);
    if (fd < 0)
        return -1;
    int result = ::fstat(fd, facts);
    ::close(fd);
    return result;
}

// A confined name's errno tells a missing folder itself (resolve_beneath.h).
USHORT result_of_name_errno(int error, const std::string& path)
{
    return names_confined() ? result_of_errno(error) : result_of_path_errno(error, path);
}

// Opens, or for "open or create" finds out which of the two happened.
int open_with_flags(const char* path, int access, USHORT open_flags, USHORT* action)
{
    int base = access | O_CLOEXEC | O_NOCTTY;
    switch (open_flags) {
    case OPEN_IF_EXISTS:
        *action = ACTION_EXISTED;
        return open_retrying(path, base);
    case OPEN_CREATE_NEW:
        *action = ACTION_CREATED;
        return open_retrying(path, base | O_CREAT | O_EXCL);
    case OPEN_OR_CREATE:
        // Missing, then present when made: someone else made it in between,
        // so it is opened as existing. A name that stays both (a link to
        // nothing) is given up after a few rounds as missing, rather than
        // making the file the link points to.
        for (int round = 0; round < OPEN_OR_CREATE_ROUNDS; ++round) {
            int fd = open_retrying(path, base);
            if (fd >= 0 || errno != ENOENT) {
                *action = ACTION_EXISTED;
                return fd;
            }
            fd = open_retrying(path, base | O_CREAT | O_EXCL);
            if (fd >= 0 || errno != EEXIST) {
                *action = ACTION_CREATED;
                return fd;
            }
        }
        errno = ENOENT;
        return -1;
    default:
        errno = EINVAL;
        return -1;
    }
}

}  // namespace

USHORT file_object::flush_to_disk()
{
    if (regular_ && ::fsync(fd()) != 0)
        return result_of_errno(errno, io_kind::write);
    return NO_ERROR;
}

void confine_file_names()
{
    confine_names_to_current_folder();
}

void release_file_names()
{
    release_names();
}

USHORT delete_file(const char* name)
{
    std::string path = path_of_dos_name(name);
    int result = names_confined() ? unlink_beneath(path.c_str()) : ::unlink(path.c_str());
    if (result != 0)
        return result_of_name_errno(errno, path);
    return NO_ERROR;
}

USHORT open_file(const char* name, USHORT open_flags, USHORT open_mode, handle_object** object, USHORT* action)
{
    int access = 0;
    switch (open_mode & ACCESS_MASK) {
    case OPEN_ACCESS_READONLY:
        access = O_RDONLY;
        break;
    case ACCESS_WRITE_ONLY:
        access = O_WRONLY;
        break;
    case OPEN_ACCESS_READWRITE:
        access = O_RDWR;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    std::string path = path_of_dos_name(name);
    // A FIFO is the host's line one way, and is opened for reading from the
    // start: the open waits for the host to open its end. Opened for both
    // first, it would let a host that waits for a reader in at once, and
    // what the host wrote before that descriptor was exchanged for a reading
    // one would be dropped while no reader held the FIFO.
    struct stat named {};
    bool fifo_line = access == O_RDWR && stat_name(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
    int fd = open_with_flags(path.c_str(), fifo_line ? O_RDONLY : access, open_flags, action);
    if (fd < 0)
        return result_of_name_errno(errno, path);
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || S_ISDIR(facts.st_mode)) {
        int error = S_ISDIR(facts.st_mode) ? EISDIR : errno;
        ::close(fd);
        return result_of_errno(error);
    }
    if (access == O_RDWR && fifo_line != S_ISFIFO(facts.st_mode)) {
        ::close(fd);  // the name changed in between: open what it is now
        return open_file(name, open_flags, open_mode, object, action);
    }
    // Every descriptor is opened close-on-exec, and the state says so.
    auto state = static_cast<USHORT>(open_mode | OPEN_NO_INHERIT);
    if (is_line(facts.st_mode, access))
        return open_line(fd, facts.st_mode, state, object);
    auto* file = new (std::nothrow) file_object(fd, state, S_ISREG(facts.st_mode));
    if (file == nullptr) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = file;
    return NO_ERROR;
}
