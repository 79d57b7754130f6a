// Where the console buffer's bytes go on Windows: WriteFile to the standard
// output handle (system_console.cpp).
#include "console_output.h"

#include "system_calls.h"

void console_write_out(const unsigned char* bytes, std::size_t count)
{
    win32::write_standard_output(bytes, count);
}

void console_write_out_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                            std::size_t second_count)
{
    win32::write_standard_output(first, first_count);
    win32::write_standard_output(second, second_count);
}

bool console_output_streams()
{
    return win32::standard_output_streams();
}

// The Windows console is left where the host's output left it.
void console_end_line() {}
