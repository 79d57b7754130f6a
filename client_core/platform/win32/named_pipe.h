// A named pipe opened with CreateFileA, local or on another machine. The
// handle is overlapped: one thread may wait in a read while another writes
// (on a synchronous handle the write would wait for the read). Reads go
// through a large buffer of the layer's own; writes are complete when the
// call returns (nothing is held and joined).
#pragma once

#include <cstddef>
#include <mutex>

#include "handle_object.h"
#include "system_calls.h"

class named_pipe final : public handle_object {
public:
    named_pipe(win32::handle pipe, win32::handle read_done, win32::handle write_done, USHORT initial_state);

    USHORT read(void* buffer, USHORT count, USHORT* count_read) override;
    // What has arrived: the bytes read ahead, else what the pipe has (read
    // into the buffer at once, since it is there). A failure found so is the
    // next read's result.
    USHORT peek(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state) override;
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    USHORT handle_type(USHORT* type, USHORT* device_attribute) override;
    USHORT seek(LONG distance, USHORT method, ULONG* new_position) override;
    USHORT close() override;
    USHORT apply_state(USHORT new_state) override;
    void wait_for_writes() override;

private:
    static constexpr std::size_t READ_BUFFER_SIZE = 64 * 1024;

    win32::handle pipe_;
    win32::handle read_done_;   // the event of the read (one reader at a time)
    win32::handle write_done_;  // the event of the write, under write_lock_
    std::mutex write_lock_;
    USHORT peek_failure_ = NO_ERROR;  // read and written by the reading thread
    unsigned char read_buffer_[READ_BUFFER_SIZE];
};
