// A character device (a serial line, a pseudo-terminal) or a FIFO opened
// for reading and writing: the program takes it as its line to the host, so
// it reads and writes like a pipe. Reads go through a buffer of the layer's
// own, and one that may wait writes out the console first. A read waits for
// a byte and never succeeds with none: the line's end (end of file, or the
// hang-up of a terminal) gives 109, as does a write that finds no reader.
// A FIFO carries bytes one way only: the layer reads the host's bytes from
// it, and what the program writes to it is dropped (written into the FIFO,
// it would reach nobody but this reader). A line that is a terminal device
// is raw while it is open (line_modes.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>

#include "fd_object.h"

class line_object final : public fd_object {
public:
    line_object(int fd, USHORT initial_state, bool one_way);
    bool is_line() const override { return true; }

    USHORT read(void* buffer, USHORT count, USHORT* count_read) override;
    // Waits, like a pipe write, while another thread holds the critical
    // section, so that no byte enters the line in the middle of a transfer.
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    void wait_for_writes() override;
    // Gives a raw line its settings back first.
    USHORT close() override;

private:
    static constexpr std::size_t READ_BUFFER_SIZE = 4096;

    bool one_way_;
    bool terminal_;
    bool made_raw_;
    std::mutex write_lock_;
    unsigned char read_buffer_[READ_BUFFER_SIZE];
};

// Whether an object of this kind, opened with this access, is a line.
bool is_line(mode_t kind, int access);

// Makes the line for a descriptor opened for reading and writing, or for a
// FIFO opened for reading only (its open waited until the host had its end
// open for writing), so that the host closing its end is the line's end.
USHORT open_line(int fd, mode_t kind, USHORT initial_state, handle_object** object);
