// Where the console buffer's bytes go: the platform's standard output.
#pragma once

#include <cstddef>

// Writes every byte, through partial writes and interruptions; on an error
// that stops the output the rest is dropped (nobody is reading).
// Async-signal-safe.
void console_write_out(const unsigned char* bytes, std::size_t count);

// True when standard output is a terminal or a pipe, whose reader takes a
// burst in as it is written.
bool console_output_streams();
