// Files and devices opened by name (open_file, backend.h). The
// write-through of the state word is the same on every platform
// (file_object.cpp); flush_to_disk is the backend's.
#pragma once

#include "fd_object.h"

class file_object final : public fd_object {
public:
    file_object(int fd, USHORT initial_state, bool regular);

    // Write-through (OPEN_WRITE_THROUGH) flushes to disk after each write:
    // Linux cannot switch O_SYNC on an open descriptor.
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    // On a regular file only (fsync, FlushFileBuffers); nothing on a device.
    USHORT flush_to_disk() override;
    USHORT apply_state(USHORT new_state) override;

private:
    bool regular_;
    bool write_through_;
};
