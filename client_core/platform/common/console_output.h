// Where the console buffer's bytes go: the platform's standard output.
#pragma once

#include <cstddef>

// Writes every byte, through partial writes and interruptions; on an error
// that stops the output the rest is dropped (nobody is reading).
// Async-signal-safe.
void console_write_out(const unsigned char* bytes, std::size_t count);

// The same for first and then second, as one write where the platform has
// one for two parts.
void console_write_out_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                            std::size_t second_count);

// True when standard output is a terminal or a pipe, whose reader takes a
// burst in as it is written.
bool console_output_streams();
