// Files and devices opened by name. Names are DOS style: every backslash
// becomes a slash and nothing else changes.
#pragma once

#include <string>

#include "fd_object.h"

class file_object final : public fd_object {
public:
    file_object(int fd, USHORT initial_state, bool regular);

    // Write-through (OPEN_WRITE_THROUGH) syncs after each write;
    // Linux cannot switch O_SYNC on an open descriptor.
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    // fsync on a regular file; nothing on a device.
    USHORT flush_to_disk() override;
    USHORT apply_state(USHORT new_state) override;

private:
    bool regular_;
    bool write_through_;
};

std::string path_of_dos_name(const char* name);
