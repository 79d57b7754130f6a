#include "console_buffer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

small_lock console_lock;
unsigned char console_bytes[CONSOLE_BUFFER_SIZE];
std::size_t console_used = 0;

namespace {

constexpr int STANDARD_OUTPUT_FD = 1;

// Every byte, through partial writes, interruptions and a non-blocking
// descriptor; on any other error the rest is dropped (nobody is reading).
void write_all(const unsigned char* bytes, std::size_t count)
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
            pollfd ready = {STANDARD_OUTPUT_FD, POLLOUT, 0};
            ::poll(&ready, 1, -1);
            continue;
        }
        return;
    }
}

void flush_locked()
{
    write_all(console_bytes, console_used);
    console_used = 0;
}

}  // namespace

void console_append_slow(const unsigned char* bytes, std::size_t count)
{
    flush_locked();
    if (count < CONSOLE_BUFFER_SIZE) {
        std::memcpy(console_bytes, bytes, count);
        console_used = count;
    } else {
        write_all(bytes, count);
    }
}

void console_flush()
{
    console_lock.lock();
    if (console_used != 0)
        flush_locked();
    console_lock.unlock();
}

void console_flush_from_signal()
{
    // The handler ends the process, so the lock is not given back.
    if (console_lock.try_lock() && console_used != 0)
        flush_locked();
}
