#include "smb_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace smb {

namespace {

// Larger than any response to what we ask for (a read of at most 1 MiB).
constexpr std::size_t FRAME_LIMIT = 4 * 1024 * 1024;
constexpr std::size_t READ_PIECE = 256 * 1024;

int milliseconds_until(deadline until)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// One address: a socket connected within `until`, or -1 with errno set.
int connect_address(const addrinfo* address, deadline until)
{
    int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0)
        return -1;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0 && errno != EINPROGRESS) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    pollfd wait = {fd, POLLOUT, 0};
    int ready = 0;
    do {
        ready = ::poll(&wait, 1, milliseconds_until(until));
    } while (ready < 0 && errno == EINTR);
    int error = ETIMEDOUT;
    socklen_t size = sizeof error;
    if (ready > 0)
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a key goes out at once
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);  // a server gone silent is noticed
    return fd;
}

}  // namespace

int connect_to_server(const std::string& server, std::uint16_t port, std::chrono::milliseconds limit,
                      std::string* why)
{
    deadline until = std::chrono::steady_clock::now() + limit;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int resolved = ::getaddrinfo(server.c_str(), service.c_str(), &hints, &found);
    if (resolved != 0) {
        *why = resolved == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(resolved);
        return -1;
    }
    int fd = -1;
    int error = ETIMEDOUT;
    for (const addrinfo* address = found; address != nullptr && fd < 0; address = address->ai_next) {
        if (std::chrono::steady_clock::now() >= until)
            break;
        fd = connect_address(address, until);
        if (fd < 0)
            error = errno;
    }
    ::freeaddrinfo(found);
    if (fd < 0)
        *why = error == ETIMEDOUT ? std::string("no answer") : std::string(std::strerror(error));
    return fd;
}

frame_reader::state frame_reader::read_from(int fd)
{
    if (buffer_.size() - end_ < READ_PIECE) {
        // Room at the back: what was taken goes, then the buffer grows.
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(start_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= start_;
        start_ = 0;
        if (buffer_.size() - end_ < READ_PIECE)
            buffer_.resize(end_ + READ_PIECE);
    }
    ssize_t got = 0;
    do {
        got = ::recv(fd, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0)
        end_ += static_cast<std::size_t>(got);
    if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))
        return state::more;
    return got == 0 ? state::ended : state::failed;
}

bool frame_reader::next(bytes* frame, bool* malformed)
{
    *malformed = false;
    std::size_t held = end_ - start_;
    if (held < 4)
        return false;
    const std::uint8_t* at = buffer_.data() + start_;
    std::size_t length = (static_cast<std::size_t>(at[1]) << 16) | (static_cast<std::size_t>(at[2]) << 8) | at[3];
    if (at[0] != 0 || length > FRAME_LIMIT) {
        *malformed = true;
        return false;
    }
    if (held < 4 + length)
        return false;
    frame->assign(at + 4, at + 4 + length);
    start_ += 4 + length;
    if (start_ == end_)
        start_ = end_ = 0;
    return true;
}

bool send_frame(int fd, byte_view frame, deadline until)
{
    while (!frame.empty()) {
        ssize_t sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            frame = frame.subspan(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        pollfd wait = {fd, POLLOUT, 0};
        if (::poll(&wait, 1, milliseconds_until(until)) == 0)
            return false;
    }
    return true;
}

bool receive_frame(int fd, frame_reader& reader, bytes* frame, deadline until, std::string* why)
{
    for (;;) {
        bool malformed = false;
        if (reader.next(frame, &malformed))
            return true;
        if (malformed) {
            *why = "it sent something that is not SMB";
            return false;
        }
        pollfd wait = {fd, POLLIN, 0};
        int ready = ::poll(&wait, 1, milliseconds_until(until));
        if (ready == 0) {
            *why = "it did not answer";
            return false;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        frame_reader::state state = reader.read_from(fd);
        if (state != frame_reader::state::more) {
            *why = state == frame_reader::state::ended ? "it closed the connection" : std::strerror(errno);
            return false;
        }
    }
}

}  // namespace smb
