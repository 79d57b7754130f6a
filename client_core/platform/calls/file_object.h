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

// A pipe or a line opened: while one is open every file name is the
// host's (the programs open no other file once connected, and never close
// the pipe). POSIX resolves each beneath the folder that was current when
// the last of them opened (resolve_beneath.h); Windows refuses the names
// that would reach another folder, drive or device (windows_names.h).
void confine_file_names();
// That pipe or line is closed.
void release_file_names();

// DosDelete of a file name.
USHORT delete_file(const char* name);

// DosOpen for a name that is not a pipe name. Action: 1 the file existed,
// 2 it was created. A character device or FIFO opened for reading and
// writing becomes a line (line_object.h); a folder is refused with 5.
USHORT open_file(const char* name, USHORT open_flags, USHORT open_mode, handle_object** object, USHORT* action);
