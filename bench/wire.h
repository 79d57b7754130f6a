// What the benchmark programs share: the bytes of the transfer protocol, the
// socket path of a pipe name and the connect to it, and a buffered reader
// over a socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "host/xfer_frames.h"
#include "pipe_name.h"
#include "protocol_bytes.h"

namespace bench {

// The protocol's bytes (protocol_bytes.h) by the names the benchmarks use.
inline constexpr std::uint8_t LEADIN = protocol::HOST_LEADIN;
inline constexpr std::uint8_t CMD_RECEIVE = protocol::HOST_CMD_RECEIVE;  // the client receives a file
inline constexpr std::uint8_t CMD_SEND = protocol::HOST_CMD_SEND;        // the client sends a file
using protocol::ACK;
using protocol::CAN;
using protocol::ENQ;
using protocol::ETX;
using protocol::NAK;
using protocol::SOH;
using protocol::STX;

inline constexpr std::size_t FRAME_PAYLOAD_MAX = 1023;

// The frame layout is the host library's (host/xfer_frames.h): frames are
// laid out in place, with the payload at frame + 3.
using tarvik_host::finish_frame;

// $TMPDIR/CoreFxPipe_<name>, /tmp when TMPDIR is unset or empty.
inline std::string socket_path(std::string_view name)
{
    return local_pipe_socket_path(name);
}

inline bool fill_address(const std::string& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// Connects to the pipe that `pipe_name` names (\\.\PIPE\NAME, //./pipe/NAME or
// NAME: what follows the last slash or backslash). The connected socket, or
// -1 with errno saying why.
inline int connect_to_pipe(std::string_view pipe_name)
{
    std::size_t cut = pipe_name.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? pipe_name : pipe_name.substr(cut + 1);
    sockaddr_un address;
    int connection = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!fill_address(socket_path(name), &address) || connection < 0 ||
        ::connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        if (connection >= 0)
            ::close(connection);
        errno = error;
        return -1;
    }
    return connection;
}

inline bool send_all(int fd, const void* data, std::size_t count)
{
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    while (count > 0) {
        ssize_t sent = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

inline bool send_byte(int fd, std::uint8_t byte)
{
    return send_all(fd, &byte, 1);
}

// Reads a socket in large chunks and hands out bytes.
class reader {
public:
    explicit reader(int fd) : fd_(fd) {}

    // The next byte, or -1 at the end of the stream or on an error.
    int next()
    {
        if (next_ == end_ && !refill())
            return -1;
        return *next_++;
    }

    bool take(std::uint8_t* out, std::size_t count)
    {
        while (count > 0) {
            if (next_ == end_ && !refill())
                return false;
            std::size_t held = static_cast<std::size_t>(end_ - next_);
            std::size_t part = held < count ? held : count;
            std::memcpy(out, next_, part);
            next_ += part;
            out += part;
            count -= part;
        }
        return true;
    }

private:
    bool refill()
    {
        for (;;) {
            ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
            if (got > 0) {
                next_ = buffer_;
                end_ = buffer_ + got;
                return true;
            }
            if (got < 0 && errno == EINTR)
                continue;
            return false;
        }
    }

    int fd_;
    std::uint8_t buffer_[64 * 1024];
    const std::uint8_t* next_ = buffer_;
    const std::uint8_t* end_ = buffer_;
};

// Reads the rest of a frame after its type byte into payload (room for
// FRAME_PAYLOAD_MAX bytes). Returns the length, or -1 when the stream ended
// or the frame is too long; good tells whether the checksum matched.
inline long read_frame(reader& in, std::uint8_t* payload, bool* good)
{
    std::uint8_t header[2];
    if (!in.take(header, 2))
        return -1;
    std::size_t length = tarvik_host::frame_length(header[0], header[1]);
    std::uint8_t sum = 0;
    if (length > FRAME_PAYLOAD_MAX || !in.take(payload, length) || !in.take(&sum, 1))
        return -1;
    *good = sum == tarvik_host::frame_checksum(payload, length);
    return static_cast<long>(length);
}

// Reads until one of the wanted bytes (or CAN) comes; -1 at the end.
inline int await(reader& in, std::uint8_t first, std::uint8_t second)
{
    for (;;) {
        int byte = in.next();
        if (byte < 0 || byte == first || byte == second || byte == CAN)
            return byte;
    }
}

}  // namespace bench
