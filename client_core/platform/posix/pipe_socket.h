// The sending end of a pipe's connected stream socket: what the held
// writes (held_writes.h) send through, and what the pipe's own writes use.
#pragma once

#include <cstddef>

#include "errors.h"
#include "held_writes.h"

class pipe_socket : public joined_pipe {
public:
    explicit pipe_socket(int fd) : fd_(fd) {}

    // Sends first and then second, every byte, in as few sends as the
    // socket takes; second_sent counts the bytes of second that went.
    USHORT send_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                     std::size_t second_count, std::size_t* second_sent) override;

    // What the socket takes without waiting; the rest is dropped.
    void send_at_once(const unsigned char* bytes, std::size_t count) override;

    int fd() const { return fd_; }

protected:
    ~pipe_socket() = default;

private:
    int fd_;
};

// A read or write of a pipe's socket failed: the host's end gone (EPIPE,
// ECONNRESET) is a broken pipe, ENOTCONN a pipe not connected, the rest
// reads as in result_of_errno.
USHORT result_of_transfer_errno(int error, io_kind kind);
