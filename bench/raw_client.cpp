// The raw limit of a transfer: a client that exchanges the same frames and
// control bytes as the real ones over the same kind of socket, and does
// nothing else but write the payload to a file (read it from one, when
// sending). It shows nothing, reads no keyboard, and ends at the end of
// the stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "wire.h"

namespace {

constexpr std::size_t SEND_BLOCK = 256;

bool receive(int connection, bench::reader& in)
{
    std::uint8_t payload[bench::FRAME_PAYLOAD_MAX + 1];
    bool good = false;
    long length = 0;
    for (std::uint8_t control = bench::ENQ;; control = bench::NAK) {
        bench::send_byte(connection, control);
        if (bench::await(in, bench::SOH, bench::SOH) != bench::SOH)
            return false;
        length = bench::read_frame(in, payload, &good);
        if (length < 0)
            return false;
        if (good)
            break;
    }
    payload[length] = 0;
    int file = ::open(reinterpret_cast<char*>(payload), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file < 0)
        return bench::send_byte(connection, bench::CAN), false;
    bench::send_byte(connection, bench::ACK);
    for (;;) {
        int type = bench::await(in, bench::STX, bench::ETX);
        if (type != bench::STX && type != bench::ETX)
            break;
        length = bench::read_frame(in, payload, &good);
        if (length < 0)
            break;
        if (!good) {
            bench::send_byte(connection, bench::NAK);
            continue;
        }
        if (type == bench::ETX) {
            ::fsync(file);
            payload[length] = 0;
            struct stat facts {};
            ::fstat(file, &facts);
            bool agree = std::to_string(facts.st_size) == reinterpret_cast<char*>(payload);
            ::close(file);
            bench::send_byte(connection, agree ? bench::ACK : bench::CAN);
            return agree;
        }
        if (::write(file, payload, static_cast<std::size_t>(length)) != length) {
            bench::send_byte(connection, bench::CAN);
            break;
        }
        bench::send_byte(connection, bench::ACK);
    }
    ::close(file);
    return false;
}

bool send(int connection, bench::reader& in)
{
    std::uint8_t frame[bench::FRAME_PAYLOAD_MAX + 4];
    if (bench::await(in, bench::ENQ, bench::ENQ) != bench::ENQ)
        return false;
    bool good = false;
    long length = 0;
    for (;;) {
        if (bench::await(in, bench::SOH, bench::SOH) != bench::SOH)
            return false;
        length = bench::read_frame(in, frame + 3, &good);
        if (length < 0)
            return false;
        if (good)
            break;
        bench::send_byte(connection, bench::NAK);
    }
    frame[3 + length] = 0;
    int file = ::open(reinterpret_cast<char*>(frame + 3), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return bench::send_byte(connection, bench::CAN), false;
    bench::send_byte(connection, bench::ACK);
    bool last = false;
    while (!last) {
        ssize_t got = ::read(file, frame + 3, SEND_BLOCK);
        std::size_t frame_length = 0;
        if (got > 0) {
            frame_length = bench::finish_frame(frame, bench::STX, static_cast<std::size_t>(got));
        } else {
            struct stat facts {};
            ::fstat(file, &facts);
            int digits = std::snprintf(reinterpret_cast<char*>(frame + 3), bench::FRAME_PAYLOAD_MAX, "%lld",
                                       static_cast<long long>(facts.st_size));
            frame_length = bench::finish_frame(frame, bench::ETX, static_cast<std::size_t>(digits));
            last = true;
        }
        int answer = bench::NAK;
        while (answer == bench::NAK) {
            if (!bench::send_all(connection, frame, frame_length))
                break;
            answer = bench::await(in, bench::ACK, bench::NAK);
        }
        if (answer != bench::ACK) {
            ::close(file);
            return false;
        }
    }
    ::close(file);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fputs("Usage: tarvik-bench-raw PIPENAME   (\\\\.\\PIPE\\NAME or //./pipe/NAME)\n", stderr);
        return 2;
    }
    int connection = bench::connect_to_pipe(argv[1]);
    if (connection < 0) {
        std::perror("tarvik-bench-raw: connect");
        return 1;
    }
    static bench::reader in(connection);
    bool all_done = true;
    for (int byte = in.next(); byte >= 0; byte = in.next()) {
        if (byte != bench::LEADIN)
            continue;
        byte = in.next();
        if (byte == bench::CMD_RECEIVE)
            all_done = receive(connection, in) && all_done;
        else if (byte == bench::CMD_SEND)
            all_done = send(connection, in) && all_done;
    }
    return all_done ? 0 : 1;
}
