#include "test_client.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace host_test {

namespace {

const milliseconds protocol_wait = std::chrono::seconds(10);

}  // namespace

uint8_t byte_sum(std::string_view bytes)
{
    uint8_t sum = 0;
    for (char c : bytes)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    return sum;
}

std::string frame_bytes(char type, uint16_t length, std::string_view payload, uint8_t checksum)
{
    std::string bytes(1, type);
    bytes += static_cast<char>(length % 256);
    bytes += static_cast<char>(length / 256);
    bytes += payload;
    bytes += static_cast<char>(checksum);
    return bytes;
}

std::string frame_bytes(char type, std::string_view payload)
{
    return frame_bytes(type, static_cast<uint16_t>(payload.size()), payload, byte_sum(payload));
}

const char* to_string(receive_end end)
{
    switch (end) {
    case receive_end::sizes_agree: return "sizes agree";
    case receive_end::sizes_differ: return "sizes differ";
    case receive_end::excessive_errors: return "excessive errors";
    case receive_end::host_cancelled: return "host cancelled";
    case receive_end::open_refused: return "open refused";
    case receive_end::cancelled_by_fault: return "cancelled by fault";
    case receive_end::pipe_ended: return "pipe ended";
    }
    return "?";
}

const char* to_string(send_end end)
{
    switch (end) {
    case send_end::acknowledged: return "acknowledged";
    case send_end::no_enq: return "no ENQ";
    case send_end::receiver_cancelled: return "receiver cancelled";
    case send_end::excessive_errors: return "excessive errors";
    case send_end::host_cancelled: return "host cancelled";
    case send_end::open_failed: return "open failed";
    case send_end::cancelled_in_data: return "cancelled in data";
    case send_end::cancelled_at_end: return "cancelled at end";
    case send_end::end_timeout: return "end timeout";
    case send_end::pipe_ended: return "pipe ended";
    }
    return "?";
}

test_client::test_client(const std::string& path, int* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("path too long");
    std::memcpy(address.sun_path, path.data(), path.size());
    int looks = error ? 1 : 6;
    for (int look = 1;; ++look) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            if (error)
                *error = 0;
            fd_ = fd;
            return;
        }
        int failure = errno;
        ::close(fd);
        if (failure == EAGAIN && look < looks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (error) {
            *error = failure;
            return;
        }
        throw std::runtime_error("connect " + path + ": " + std::strerror(failure));
    }
}

test_client::~test_client() { close(); }

void test_client::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

std::optional<uint8_t> test_client::read_byte(milliseconds timeout)
{
    if (fd_ < 0 || ended_)
        return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        char c;
        ssize_t n = ::recv(fd_, &c, 1, 0);
        if (n == 1) {
            seen_ += c;
            return static_cast<uint8_t>(c);
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ended_ = true;
            end_error_ = n == 0 ? 0 : errno;
            return std::nullopt;
        }
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
}

std::string test_client::read_exact(size_t count, milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < count) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        auto c = read_byte(std::max(left, milliseconds(0)));
        if (!c)
            break;
        bytes += static_cast<char>(*c);
    }
    return bytes;
}

std::string test_client::read_until(std::string_view marker, milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < marker.size() || bytes.compare(bytes.size() - marker.size(), marker.size(), marker) != 0) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        auto c = read_byte(std::max(left, milliseconds(0)));
        if (!c)
            break;
        bytes += static_cast<char>(*c);
    }
    return bytes;
}

std::string test_client::read_to_end(milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (!ended_) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= milliseconds(0))
            break;
        auto c = read_byte(left);
        if (c)
            bytes += static_cast<char>(*c);
    }
    return bytes;
}

void test_client::write(std::string_view bytes)
{
    size_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + protocol_wait;
    while (fd_ >= 0 && done < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            return;  // the host is gone; its side of the test tells
        }
    }
}

char test_client::next()
{
    auto c = read_byte(protocol_wait);
    if (!c)
        throw stream_ended{};
    return static_cast<char>(*c);
}

std::string test_client::await_command(uint8_t command)
{
    std::string shown;
    for (;;) {
        auto c = read_byte(protocol_wait);
        if (!c)
            return shown;
        if (*c != 0xFF) {
            shown += static_cast<char>(*c);
            continue;
        }
        auto what = read_byte(protocol_wait);
        if (!what || *what == command)
            return shown;
        shown += static_cast<char>(*what);
    }
}

// Length, payload, checksum: whatever length comes, all of it is read.
std::string test_client::read_frame_rest(bool& good)
{
    uint8_t low = static_cast<uint8_t>(next());
    uint8_t high = static_cast<uint8_t>(next());
    size_t length = low + 256u * high;
    std::string payload;
    for (size_t i = 0; i < length; ++i)
        payload += next();
    good = static_cast<uint8_t>(next()) == byte_sum(payload);
    return payload;
}

received_file test_client::receive_file(const receive_faults& faults)
{
    received_file result;
    try {
        // Header: ENQ first, NAK for every bad header, CAN on the tenth write.
        char control = ENQ;
        int attempts = 0;
        std::string payload;
        for (;;) {
            write(std::string(1, control));
            if (++attempts == 10) {
                write(std::string(1, CAN));
                result.end = receive_end::excessive_errors;
                return result;
            }
            char c;
            do {
                c = next();
                if (c == CAN) {
                    result.end = receive_end::host_cancelled;
                    return result;
                }
            } while (c != SOH);
            bool good = false;
            payload = read_frame_rest(good);
            if (good)
                break;
            control = NAK;
        }
        result.name = payload.substr(0, payload.find('\0'));
        if (faults.refuse_open) {
            write(std::string(1, CAN));
            result.end = receive_end::open_refused;
            return result;
        }
        write(std::string(1, ACK));

        // Data: nine tries per frame; a rejected end frame keeps the end flag.
        std::map<unsigned, unsigned> naks_left = faults.nak_good;
        bool end = false;
        attempts = 0;
        for (;;) {
            if (++attempts == 10) {
                write(std::string(1, CAN));
                result.end = receive_end::excessive_errors;
                return result;
            }
            char c;
            do {
                c = next();
                if (c == CAN) {
                    result.end = receive_end::host_cancelled;
                    return result;
                }
            } while (c != STX && c != ETX);
            if (c == ETX)
                end = true;
            bool good = false;
            payload = read_frame_rest(good);
            if (!good) {
                write(std::string(1, NAK));
                continue;
            }
            if (end)
                break;
            unsigned number = result.good_frames + 1;
            if (naks_left[number] > 0) {
                --naks_left[number];
                write(std::string(1, NAK));
                continue;
            }
            if (faults.cancel_data == number) {
                write(std::string(1, CAN));
                result.end = receive_end::cancelled_by_fault;
                return result;
            }
            result.data += payload;
            ++result.good_frames;
            attempts = 0;
            write(std::string(1, ACK));
        }

        // End: blanks end the text; tabs, a sign, then digits.
        std::replace(payload.begin(), payload.end(), ' ', '\0');
        const char* text = payload.c_str();
        while (*text == '\t')
            ++text;
        bool negative = *text == '-';
        if (*text == '+' || *text == '-')
            ++text;
        int64_t expected = 0;
        while (*text >= '0' && *text <= '9')
            expected = expected * 10 + (*text++ - '0');
        if (negative)
            expected = -expected;
        bool same = static_cast<uint32_t>(expected) == static_cast<uint32_t>(result.data.size());
        write(std::string(1, same ? ACK : CAN));
        result.end = same ? receive_end::sizes_agree : receive_end::sizes_differ;
    } catch (const stream_ended&) {
        result.end = receive_end::pipe_ended;
    }
    return result;
}

sent_file test_client::send_file(const std::optional<std::string>& content, const send_faults& faults)
{
    sent_file result;
    try {
        // Ready: up to ten bytes other than ENQ (the real client pauses after each).
        for (int waits = 0;; ++waits) {
            if (waits == 10) {
                write(std::string(1, CAN));
                result.end = send_end::no_enq;
                return result;
            }
            char c = next();
            if (c == ENQ)
                break;
            if (c == CAN) {
                result.end = send_end::receiver_cancelled;
                return result;
            }
        }
        std::string payload;
        for (int attempts = 1;; ++attempts) {
            if (attempts == 10) {
                write(std::string(1, CAN));
                result.end = send_end::excessive_errors;
                return result;
            }
            char c;
            do {
                c = next();
                if (c == CAN) {
                    result.end = send_end::host_cancelled;
                    return result;
                }
            } while (c != SOH);
            bool good = false;
            payload = read_frame_rest(good);
            if (good)
                break;
            write(std::string(1, NAK));
        }
        result.name = payload.substr(0, payload.find('\0'));
        if (!content) {
            write(std::string(1, CAN));
            result.end = send_end::open_failed;
            return result;
        }
        write(std::string(1, ACK));

        std::map<unsigned, unsigned> corrupt_left = faults.corrupt;
        unsigned number = 0;
        for (size_t at = 0; at < content->size(); at += 256) {
            std::string block = content->substr(at, 256);
            ++number;
            for (;;) {
                write(faults.stray_before_frames);
                if (corrupt_left[number] > 0) {
                    --corrupt_left[number];
                    write(frame_bytes(STX, static_cast<uint16_t>(block.size()), block, byte_sum(block) ^ 0x55));
                } else {
                    write(frame_bytes(STX, block));
                }
                ++result.frames_written;
                char c;
                do
                    c = next();
                while (c != ACK && c != NAK && c != CAN);
                if (c == ACK)
                    break;
                if (c == CAN) {
                    result.end = send_end::cancelled_in_data;
                    return result;
                }
            }
        }
        std::string size_text = faults.end_text.value_or(std::to_string(content->size()));
        for (;;) {
            write(faults.stray_before_frames);
            write(frame_bytes(ETX, size_text));
            bool again = false;
            for (int waits = 0; waits < 10 && !again; ++waits) {
                char c = next();
                if (c == ACK) {
                    result.end = send_end::acknowledged;
                    return result;
                }
                if (c == CAN) {
                    result.end = send_end::cancelled_at_end;
                    return result;
                }
                again = c == NAK;
            }
            if (!again) {
                result.end = send_end::end_timeout;
                return result;
            }
        }
    } catch (const stream_ended&) {
        result.end = send_end::pipe_ended;
    }
    return result;
}

}  // namespace host_test
