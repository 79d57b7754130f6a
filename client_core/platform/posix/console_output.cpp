#include "console_output.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int STANDARD_OUTPUT_FD = 1;

}  // namespace

void console_write_out(const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t put = ::write(STANDARD_OUTPUT_FD, bytes, count);
        if (put > 0) {
            bytes += put;
            count -= static_cast<std::size_t>(put);
            continue;
        }
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            // A non-blocking descriptor: wait until it takes more.
            pollfd ready = {STANDARD_OUTPUT_FD, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return;
    }
}

void console_write_out_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                            std::size_t second_count)
{
    while (first_count != 0) {
        iovec parts[2] = {{const_cast<unsigned char*>(first), first_count},
                          {const_cast<unsigned char*>(second), second_count}};
        ssize_t put = ::writev(STANDARD_OUTPUT_FD, parts, 2);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0 && errno == EAGAIN) {
            pollfd ready = {STANDARD_OUTPUT_FD, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        if (put <= 0)
            return;
        auto left = static_cast<std::size_t>(put);
        if (left < first_count) {
            first += left;
            first_count -= left;
            continue;
        }
        left -= first_count;
        first_count = 0;
        second += left;
        second_count -= left;
    }
    console_write_out(second, second_count);
}

bool console_output_streams()
{
    struct stat facts {};
    return ::isatty(STANDARD_OUTPUT_FD) != 0 ||
           (::fstat(STANDARD_OUTPUT_FD, &facts) == 0 && (S_ISFIFO(facts.st_mode) || S_ISSOCK(facts.st_mode)));
}
