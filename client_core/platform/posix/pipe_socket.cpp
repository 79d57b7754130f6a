#include "pipe_socket.h"

#include <sys/socket.h>

#include <cerrno>

#include "byte_parts.h"

namespace {

// send_both, with MSG_DONTWAIT in flags stopping where the socket is full.
USHORT send_all(int fd, byte_parts out, std::size_t* second_sent, int flags)
{
    *second_sent = 0;
    while (!out.empty()) {
        iovec parts[2];
        out.fill(parts);
        msghdr message{};
        message.msg_iov = out.first_count != 0 ? parts : parts + 1;
        message.msg_iovlen = out.first_count != 0 ? 2 : 1;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | flags);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return result_of_transfer_errno(errno, io_kind::write);
        }
        *second_sent += out.take(static_cast<std::size_t>(sent));
    }
    return NO_ERROR;
}

}  // namespace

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

USHORT pipe_socket::send_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                              std::size_t second_count, std::size_t* second_sent)
{
    return send_all(fd_, {first, first_count, second, second_count}, second_sent, 0);
}

void pipe_socket::send_at_once(const unsigned char* bytes, std::size_t count)
{
    std::size_t sent = 0;
    send_all(fd_, {nullptr, 0, bytes, count}, &sent, MSG_DONTWAIT);  // sendmsg is async-signal-safe
}
