// A local pipe: a connected Unix-domain stream socket. Reads go through a
// large buffer of the layer's own; one thread may read while another writes.
// Small writes of the thread that reads the pipe are joined (held_writes.h).
#pragma once

#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

#include "handle_object.h"
#include "pipe_socket.h"

class local_pipe final : public handle_object, public pipe_socket {
public:
    local_pipe(int fd, USHORT initial_state);

    USHORT read(void* buffer, USHORT count, USHORT* count_read) override;
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    // With no bytes read ahead, takes what the socket has into the read
    // buffer without waiting; the end of the stream or a failure found so is
    // returned by the next read.
    USHORT peek(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state) override;
    USHORT handle_type(USHORT* type, USHORT* device_attribute) override;
    USHORT seek(LONG distance, USHORT method, ULONG* new_position) override;
    USHORT close() override;
    USHORT apply_state(USHORT new_state) override;
    void wait_for_writes() override;
    bool interrupt_calls() override;
    joined_pipe* joined() override { return this; }

private:
    // The longest run that pipe_show_arrived hands on (0xFFFF): what one
    // socket read brings of host output is shown by one call and, at full
    // speed, leaves in one console write, with nothing left behind for the
    // console to write out alone when the relay next waits.
    static constexpr std::size_t READ_BUFFER_SIZE = 0xFFFF;

    std::mutex write_lock_;
    // The thread that last read or peeked with an empty buffer: its writes
    // may be held.
    std::atomic<const void*> reader_{nullptr};
    // What a peek's receive met instead of bytes, for the next read; read
    // side only.
    USHORT peek_failure_ = NO_ERROR;
    unsigned char read_buffer_[READ_BUFFER_SIZE];
};

// The socket address of a local pipe; false when the path does not fit.
bool local_pipe_address(std::string_view name, sockaddr_un* address);
