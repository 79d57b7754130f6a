// errno values to the result codes of the platform calls.
#pragma once

#include <string>

#include "platform/os2_calls.h"

enum class io_kind { read, write, other };

// Files, devices and everything not listed elsewhere.
USHORT result_of_errno(int error, io_kind kind = io_kind::other);

// A call on the object at path failed. ENOENT tells apart a missing folder
// of the path (3) from a missing last component (2); the rest reads as in
// result_of_errno.
USHORT result_of_path_errno(int error, const std::string& path);

// Connecting to a pipe's socket at path. A refused connect is a busy host
// only where a live process listens at path, or where that cannot be told.
USHORT result_of_pipe_open_errno(int error, const std::string& path);
