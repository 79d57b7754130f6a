// The fixed text that `tarvik-host stream` writes: lines of 78 characters
// from A-Z a-z 0-9, each line starting one character further on, ended by
// CR LF. No byte of it is a form feed or 0xFF, so a client shows it as is.
#pragma once

#include <cstdint>
#include <string>

namespace tarvik_host {

// `count` bytes of the pattern, starting at byte `offset` of it.
std::string stream_pattern(uint64_t offset, size_t count);

}  // namespace tarvik_host
