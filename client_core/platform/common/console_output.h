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

// From the handler of an ending signal, once the console is written out:
// when standard output is a terminal and what was last written to it left
// the cursor after the start of a line, moves it to the start of a fresh
// one, so that what the shell shows next does not run on from the host's
// last line. Redirected output stays exactly as written. Async-signal-safe.
void console_end_line();
