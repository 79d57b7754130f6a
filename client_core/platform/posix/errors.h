// errno values to the result codes of the platform calls.
#pragma once

#include "platform/os2_calls.h"

enum class io_kind { read, write, other };

// Files, devices and everything not listed elsewhere.
USHORT result_of_errno(int error, io_kind kind = io_kind::other);

// Connecting to a pipe's socket.
USHORT result_of_pipe_open_errno(int error);
