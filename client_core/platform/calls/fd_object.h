// An object over a file descriptor read and written with read(2) and
// write(2): files, devices, and standard input.
#pragma once

#include "handle_object.h"

class fd_object : public handle_object {
public:
    constexpr fd_object(int fd, USHORT initial_state) : handle_object(initial_state), fd_(fd) {}

    // A read at the end succeeds with count 0.
    USHORT read(void* buffer, USHORT count, USHORT* count_read) override;
    // Writes every byte unless an error stops it; the count tells how many went.
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    USHORT handle_type(USHORT* type, USHORT* device_attribute) override;
    USHORT seek(LONG distance, USHORT method, ULONG* new_position) override;
    USHORT close() override;
    // Close-on-exec follows OPEN_NO_INHERIT.
    USHORT apply_state(USHORT new_state) override;

    int fd() const { return fd_; }

private:
    int fd_;
};

// DosQHandType's answer for a descriptor: device, pipe or socket, or file.
USHORT handle_type_of_fd(int fd, USHORT* type, USHORT* device_attribute);

// Sets or clears close-on-exec on a descriptor.
USHORT set_close_on_exec(int fd, bool on);
