#include "local_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "console_buffer.h"
#include "critical_section.h"
#include "errors.h"
#include "fd_object.h"
#include "pipe_backends.h"

namespace {

constexpr std::string_view SOCKET_PREFIX = "CoreFxPipe_";
constexpr USHORT PIPE_STATE = 0x0042 | HANDLE_STATE_NO_INHERIT;  // read/write, deny none

USHORT result_of_transfer_errno(int error, io_kind kind)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    default:
        return result_of_errno(error, kind);
    }
}

}  // namespace

bool local_pipe_address(std::string_view name, sockaddr_un* address)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    if (path.back() != '/')
        path += '/';
    path += SOCKET_PREFIX;
    path += name;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

USHORT open_local_pipe(std::string_view name, handle_object** object)
{
    sockaddr_un address;
    if (!local_pipe_address(name, &address))
        return ERROR_FILENAME_EXCED_RANGE;
    // Non-blocking for the connect alone, so that a full queue gives EAGAIN
    // instead of waiting for the host to accept.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return result_of_errno(errno);
    int connected = 0;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        ::close(fd);
        return result_of_pipe_open_errno(error);
    }
    auto* pipe = new (std::nothrow) local_pipe(fd, PIPE_STATE);
    if (pipe == nullptr) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = pipe;
    return NO_ERROR;
}

local_pipe::local_pipe(int fd, USHORT initial_state) : handle_object(initial_state), fd_(fd) {}

USHORT local_pipe::read(void* buffer, USHORT count, USHORT* count_read)
{
    *count_read = 0;
    if (count == 0)
        return NO_ERROR;
    console_flush();  // the receive may wait
    ssize_t got = 0;
    for (;;) {
        got = ::recv(fd_, read_buffer_, sizeof read_buffer_, 0);
        if (got > 0)
            break;
        if (got == 0)
            return ERROR_BROKEN_PIPE;
        if (errno != EINTR)
            return result_of_transfer_errno(errno, io_kind::read);
    }
    std::size_t taken = static_cast<std::size_t>(got) < count ? static_cast<std::size_t>(got) : count;
    std::memcpy(buffer, read_buffer_, taken);
    held_next = read_buffer_ + taken;
    held_end = read_buffer_ + got;
    *count_read = static_cast<USHORT>(taken);
    return NO_ERROR;
}

USHORT local_pipe::write(const void* buffer, USHORT count, USHORT* count_written)
{
    *count_written = 0;
    std::unique_lock<std::mutex> hold(write_lock_);
    while (critical_section_held_by_other()) {
        hold.unlock();
        critical_section_wait();
        hold.lock();
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    USHORT done = 0;
    while (done < count) {
        ssize_t sent = ::send(fd_, bytes + done, count - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return result_of_transfer_errno(errno, io_kind::write);
        }
        done = static_cast<USHORT>(done + sent);
        *count_written = done;
    }
    return NO_ERROR;
}

USHORT local_pipe::handle_type(USHORT* type, USHORT* device_attribute)
{
    *type = HANDTYPE_PIPE;
    *device_attribute = 0;
    return NO_ERROR;
}

USHORT local_pipe::seek(LONG, USHORT, ULONG*)
{
    return ERROR_INVALID_PARAMETER;  // a stream has no position
}

USHORT local_pipe::close()
{
    if (::close(fd_) != 0 && errno != EINTR)
        return result_of_errno(errno);
    return NO_ERROR;
}

USHORT local_pipe::apply_state(USHORT new_state)
{
    return set_close_on_exec(fd_, (new_state & HANDLE_STATE_NO_INHERIT) != 0);
}

void local_pipe::wait_for_writes()
{
    std::lock_guard<std::mutex> hold(write_lock_);
}
