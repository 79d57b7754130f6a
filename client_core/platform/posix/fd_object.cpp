#include "fd_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "errors.h"

namespace {

constexpr USHORT DEVICE_ATTRIBUTE_CHARACTER = 0x8000;

}  // namespace

USHORT fd_object::read(void* buffer, USHORT count, USHORT* count_read)
{
    *count_read = 0;
    for (;;) {
        ssize_t got = ::read(fd_, buffer, count);
        if (got >= 0) {
            *count_read = static_cast<USHORT>(got);
            return NO_ERROR;
        }
        if (errno != EINTR)
            return result_of_errno(errno, io_kind::read);
    }
}

USHORT fd_object::write(const void* buffer, USHORT count, USHORT* count_written)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    USHORT done = 0;
    *count_written = 0;
    while (done < count) {
        ssize_t put = ::write(fd_, bytes + done, count - done);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return result_of_errno(errno, io_kind::write);
        }
        done = static_cast<USHORT>(done + put);
        *count_written = done;
    }
    return NO_ERROR;
}

USHORT fd_object::handle_type(USHORT* type, USHORT* device_attribute)
{
    return handle_type_of_fd(fd_, type, device_attribute);
}

USHORT fd_object::seek(LONG distance, USHORT method, ULONG* new_position)
{
    int whence = 0;
    switch (method) {
    case FILE_BEGIN:
        whence = SEEK_SET;
        break;
    case FILE_CURRENT:
        whence = SEEK_CUR;
        break;
    case FILE_END:
        whence = SEEK_END;
        break;
    default:
        return ERROR_INVALID_PARAMETER;
    }
    off_t position = ::lseek(fd_, distance, whence);
    if (position < 0)
        return result_of_errno(errno);
    *new_position = static_cast<ULONG>(static_cast<std::uint64_t>(position));
    return NO_ERROR;
}

USHORT fd_object::close()
{
    // Linux releases the descriptor even when close reports an error, so
    // it is never retried.
    if (::close(fd_) != 0 && errno != EINTR)
        return result_of_errno(errno, io_kind::write);
    return NO_ERROR;
}

USHORT fd_object::apply_state(USHORT new_state)
{
    return set_close_on_exec(fd_, (new_state & OPEN_NO_INHERIT) != 0);
}

USHORT handle_type_of_fd(int fd, USHORT* type, USHORT* device_attribute)
{
    struct stat facts {};
    if (::fstat(fd, &facts) != 0)
        return result_of_errno(errno);
    *device_attribute = 0;
    if (S_ISCHR(facts.st_mode)) {
        *type = HANDTYPE_DEVICE;
        *device_attribute = DEVICE_ATTRIBUTE_CHARACTER;
    } else if (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)) {
        *type = HANDTYPE_PIPE;
    } else {
        *type = HANDTYPE_FILE;
    }
    return NO_ERROR;
}

USHORT set_close_on_exec(int fd, bool on)
{
    int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
        return result_of_errno(errno);
    int wanted = on ? (flags | FD_CLOEXEC) : (flags & ~FD_CLOEXEC);
    if (wanted != flags && ::fcntl(fd, F_SETFD, wanted) != 0)
        return result_of_errno(errno);
    return NO_ERROR;
}
