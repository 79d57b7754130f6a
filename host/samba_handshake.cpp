#include "host/samba_handshake.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tarvik_host {

namespace {

using clock = std::chrono::steady_clock;

// A little-endian u32 at `at` of `bytes`, when all four are there.
bool u32_at(std::string_view bytes, size_t at, uint32_t& value)
{
    if (at > bytes.size() || bytes.size() - at < 4)
        return false;
    value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
    return true;
}

void put_u32(uint8_t* into, uint32_t value)
{
    for (size_t i = 0; i < 4; ++i)
        into[i] = static_cast<uint8_t>(value >> (8 * i));
}

int milliseconds_left(clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Waits for `events` on `fd` until the deadline.
samba_fault await(int fd, short events, clock::time_point deadline)
{
    for (;;) {
        pollfd wait = {fd, events, 0};
        int ready = ::poll(&wait, 1, milliseconds_left(deadline));
        if (ready > 0)
            return samba_fault::none;
        if (ready == 0)
            return samba_fault::timeout;
        if (errno != EINTR)
            return samba_fault::failed;
    }
}

// Exactly `size` bytes into `into`.
samba_fault receive(int fd, char* into, size_t size, clock::time_point deadline)
{
    while (size > 0) {
        if (samba_fault fault = await(fd, POLLIN, deadline); fault != samba_fault::none)
            return fault;
        ssize_t got = ::recv(fd, into, size, MSG_DONTWAIT);
        if (got == 0)
            return samba_fault::closed;
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return errno == ECONNRESET ? samba_fault::closed : samba_fault::failed;
        }
        into += got;
        size -= static_cast<size_t>(got);
    }
    return samba_fault::none;
}

// Reads and drops `size` bytes: the parts of the request the host does not use.
samba_fault skip(int fd, size_t size, clock::time_point deadline)
{
    char scrap[4096];
    while (size > 0) {
        size_t part = std::min(size, sizeof scrap);
        if (samba_fault fault = receive(fd, scrap, part, deadline); fault != samba_fault::none)
            return fault;
        size -= part;
    }
    return samba_fault::none;
}

samba_fault send_all(int fd, const uint8_t* bytes, size_t size, clock::time_point deadline)
{
    while (size > 0) {
        if (samba_fault fault = await(fd, POLLOUT, deadline); fault != samba_fault::none)
            return fault;
        ssize_t put = ::send(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            return errno == EPIPE || errno == ECONNRESET ? samba_fault::closed : samba_fault::failed;
        }
        bytes += put;
        size -= static_cast<size_t>(put);
    }
    return samba_fault::none;
}

}  // namespace

const char* to_string(samba_fault fault)
{
    switch (fault) {
    case samba_fault::none: return "none";
    case samba_fault::closed: return "connection closed before the request ended";
    case samba_fault::timeout: return "no request in time";
    case samba_fault::failed: return "socket error";
    case samba_fault::too_long: return "request too long";
    case samba_fault::too_short: return "request too short";
    case samba_fault::not_npam: return "not an NPAM request";
    case samba_fault::unknown_level: return "unknown request level";
    case samba_fault::mismatched_level: return "request level and its union differ";
    }
    return "unknown";
}

samba_fault check_samba_request(uint32_t length, std::string_view head, uint32_t& level)
{
    if (length > samba_request_most)
        return samba_fault::too_long;
    if (length < samba_request_head || head.size() < samba_request_head)
        return samba_fault::too_short;
    if (head.substr(0, 4) != "NPAM")
        return samba_fault::not_npam;
    uint32_t announced = 0, discriminant = 0;
    if (!u32_at(head, 4, announced) || !u32_at(head, 8, discriminant))
        return samba_fault::too_short;
    if (std::find(std::begin(samba_levels), std::end(samba_levels), announced) == std::end(samba_levels))
        return samba_fault::unknown_level;
    if (discriminant != announced)
        return samba_fault::mismatched_level;
    level = announced;
    return samba_fault::none;
}

std::array<uint8_t, samba_reply_size> samba_reply(uint32_t level)
{
    std::array<uint8_t, samba_reply_size> reply{};
    // The length, big-endian, of what follows it.
    reply[3] = static_cast<uint8_t>(samba_reply_size - 4);
    reply[4] = 'N';
    reply[5] = 'P';
    reply[6] = 'A';
    reply[7] = 'M';
    put_u32(&reply[8], level);
    put_u32(&reply[12], level);  // the union's discriminant
    reply[16] = 1;               // file type: byte mode
    reply[18] = 0xff;            // device state 0x00ff
    // reply[20..23]: padding, for the 8-byte field that follows
    reply[25] = 0x10;            // allocation size 4096, u64
    // reply[32..35]: status 0
    return reply;
}

samba_handshake answer_samba_handshake(int fd, std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    samba_handshake result;
    char length_bytes[4];
    if ((result.fault = receive(fd, length_bytes, sizeof length_bytes, deadline)) != samba_fault::none)
        return result;
    for (char byte : length_bytes)
        result.length = result.length << 8 | static_cast<uint8_t>(byte);

    char head[samba_request_head];
    size_t head_size = std::min<size_t>(result.length, sizeof head);
    if (result.length <= samba_request_most &&
        (result.fault = receive(fd, head, head_size, deadline)) != samba_fault::none)
        return result;
    result.fault = check_samba_request(result.length, std::string_view(head, head_size), result.level);
    if (result.fault != samba_fault::none)
        return result;
    if ((result.fault = skip(fd, result.length - head_size, deadline)) != samba_fault::none)
        return result;
    std::array<uint8_t, samba_reply_size> reply = samba_reply(result.level);
    result.fault = send_all(fd, reply.data(), reply.size(), deadline);
    return result;
}

}  // namespace tarvik_host
