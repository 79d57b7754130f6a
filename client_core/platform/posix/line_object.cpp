#include "line_object.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "console_buffer.h"
#include "critical_section.h"
#include "errors.h"
#include "held_writes.h"
#include "line_modes.h"

namespace {

// A hung-up terminal, and a pseudo-terminal whose other side has closed,
// report EIO; on a line that is its end.
bool is_end(int error, bool terminal)
{
    return error == EPIPE || (terminal && error == EIO);
}

}  // namespace

line_object::line_object(int fd, USHORT initial_state, bool one_way)
    : fd_object(fd, initial_state), one_way_(one_way), terminal_(::isatty(fd) == 1), made_raw_(false)
{
    // A terminal device as the line carries the host's bytes exactly.
    if (terminal_)
        made_raw_ = make_line_raw(fd);
}

USHORT line_object::read(void* buffer, USHORT count, USHORT* count_read)
{
    *count_read = 0;
    if (count == 0)
        return NO_ERROR;
    flush_before_wait();  // the read may wait
    ssize_t got = 0;
    for (;;) {
        got = ::read(fd(), read_buffer_, sizeof read_buffer_);
        if (got > 0)
            break;
        if (got == 0 || is_end(errno, terminal_))
            return ERROR_BROKEN_PIPE;
        if (errno != EINTR)
            return result_of_errno(errno, io_kind::read);
    }
    return hand_out(read_buffer_, static_cast<std::size_t>(got), buffer, count, count_read);
}

USHORT line_object::write(const void* buffer, USHORT count, USHORT* count_written)
{
    *count_written = 0;
    std::unique_lock<std::mutex> hold = take_write_lock(write_lock_);
    if (one_way_) {
        *count_written = count;
        return NO_ERROR;
    }
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (*count_written < count) {
        ssize_t put = ::write(fd(), bytes + *count_written, count - *count_written);
        if (put >= 0) {
            *count_written = static_cast<USHORT>(*count_written + put);
            continue;
        }
        if (errno == EINTR)
            continue;
        if (is_end(errno, terminal_))
            return ERROR_BROKEN_PIPE;
        return result_of_errno(errno, io_kind::write);
    }
    return NO_ERROR;
}

void line_object::wait_for_writes()
{
    std::lock_guard<std::mutex> hold(write_lock_);
}

USHORT line_object::close()
{
    if (made_raw_)
        give_line_back(fd());
    return fd_object::close();
}

bool is_line(mode_t kind, int access)
{
    return (S_ISCHR(kind) || S_ISFIFO(kind)) && access == O_RDWR;
}

USHORT open_line(int fd, mode_t kind, USHORT initial_state, handle_object** object)
{
    auto* line = new (std::nothrow) line_object(fd, initial_state, S_ISFIFO(kind));
    if (line == nullptr) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = line;
    return NO_ERROR;
}
