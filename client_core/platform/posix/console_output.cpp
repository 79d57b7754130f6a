#include "console_output.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "byte_parts.h"

namespace {

constexpr int STANDARD_OUTPUT_FD = 1;

// The last two bytes written out, the last in the low byte. Before any,
// the cursor is taken to be at the start of a line. They are noted before
// the write: an ending signal that comes to the writing thread is handled
// as a write returns, before the code after it runs.
constexpr unsigned LINE_START = '\r' << 8 | '\n';
std::atomic<unsigned> last_written{LINE_START};

void note_written(const unsigned char* bytes, std::size_t count)
{
    unsigned last = count >= 2 ? (unsigned{bytes[count - 2]} << 8 | bytes[count - 1])
                               : ((last_written.load(std::memory_order_relaxed) << 8 | bytes[0]) & 0xFFFF);
    last_written.store(last, std::memory_order_relaxed);
}

// Writes first and then second, every byte: both in one writev while the
// first has bytes left, what is left of the second with one write. A
// non-blocking descriptor is waited for until it takes more; any other
// failure, or a write that takes nothing, drops the rest.
void write_parts(byte_parts out)
{
    while (!out.empty()) {
        ssize_t put = 0;
        if (out.first_count != 0) {
            iovec parts[2];
            out.fill(parts);
            put = ::writev(STANDARD_OUTPUT_FD, parts, 2);
        } else {
            put = ::write(STANDARD_OUTPUT_FD, out.second, out.second_count);
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd ready = {STANDARD_OUTPUT_FD, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (put <= 0)
            return;
        out.take(static_cast<std::size_t>(put));
    }
}

}  // namespace

void console_write_out(const unsigned char* bytes, std::size_t count)
{
    if (count != 0)
        note_written(bytes, count);
    write_parts({nullptr, 0, bytes, count});
}

void console_write_out_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                            std::size_t second_count)
{
    if (first_count != 0)
        note_written(first, first_count);
    if (second_count != 0)
        note_written(second, second_count);
    write_parts({first, first_count, second, second_count});
}

bool console_output_streams()
{
    struct stat facts {};
    return ::isatty(STANDARD_OUTPUT_FD) != 0 ||
           (::fstat(STANDARD_OUTPUT_FD, &facts) == 0 && (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)));
}

void console_end_line()
{
    termios settings;
    if (::tcgetattr(STANDARD_OUTPUT_FD, &settings) != 0)
        return;  // not a terminal
    unsigned last = last_written.load(std::memory_order_relaxed);
    unsigned char final_byte = last & 0xFF;
    unsigned char before = last >> 8;
    // CR LF, or LF CR: the start of an empty line. A bare LF (output is not
    // post-processed while connected) moved down only.
    if ((final_byte == '\n' && before == '\r') || (final_byte == '\r' && before == '\n'))
        return;
    static const unsigned char return_only[] = {'\r'};
    static const unsigned char line_end[] = {'\r', '\n'};
    if (final_byte == '\n')
        console_write_out(return_only, sizeof return_only);
    else
        console_write_out(line_end, sizeof line_end);
}
