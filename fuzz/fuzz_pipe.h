// Shared set-up of the fuzz targets: the host's byte stream is the input,
// fed through the scripted stand-in of the platform calls, which reports a
// broken pipe once the input is used up, so every run ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "scripted_platform.h"

inline void fuzz_pipe_input(const std::uint8_t* data, std::size_t size)
{
    scripted::reset();
    scripted::set_sleep_scale(0);
    scripted::set_exit_throws(true);
    scripted::add_pipe_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
}
