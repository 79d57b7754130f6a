#include "local_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>
#include <thread>

#include "critical_section.h"
#include "errors.h"
#include "fd_object.h"
#include "held_writes.h"
#include "pipe_backends.h"

namespace {

// Its address tells the threads apart.
constinit thread_local char thread_mark = 0;

const void* this_thread()
{
    return &thread_mark;
}

}  // namespace

bool local_pipe_address(std::string_view name, sockaddr_un* address)
{
    std::string path = local_pipe_socket_path(name);
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

namespace {

constexpr int OPEN_RETRIES = 5;
constexpr auto OPEN_PAUSE = std::chrono::milliseconds(10);

// One connect to the pipe's socket; the connected descriptor in *fd, and in
// *passing whether the failure is a state of the host that passes by itself.
USHORT connect_once(const sockaddr_un& address, int* fd, bool* passing)
{
    *passing = false;
    // Non-blocking for the connect alone, so that a full queue gives EAGAIN
    // instead of waiting for the host to accept.
    *fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*fd < 0)
        return result_of_errno(errno);
    int connected = 0;
    do {
        connected = ::connect(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 || ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        ::close(*fd);
        USHORT result = result_of_pipe_open_errno(error, address.sun_path);
        *passing = error == EAGAIN || result == ERROR_FILE_NOT_FOUND;
        return result;
    }
    return NO_ERROR;
}

}  // namespace

USHORT open_local_pipe(std::string_view name, handle_object** object)
{
    sockaddr_un address;
    if (!local_pipe_address(name, &address))
        return ERROR_FILENAME_EXCED_RANGE;
    // Two states of a live host pass within moments, and the pipe is looked
    // at again a few times before the open fails: its queue is full while it
    // takes another client (it shortens the queue first, so that no client
    // gets in for whom no instance is left), and its path is missing while a
    // host whose instances were all busy opens a fresh listener as one frees.
    // A refusal by a host whose instances are all busy is told at once.
    int fd = -1;
    bool passing = false;
    USHORT result = connect_once(address, &fd, &passing);
    for (int again = 0; passing && again < OPEN_RETRIES; ++again) {
        std::this_thread::sleep_for(OPEN_PAUSE);
        result = connect_once(address, &fd, &passing);
    }
    if (result != NO_ERROR)
        return result;
    auto* pipe = new (std::nothrow) local_pipe(fd, PIPE_STATE);
    if (pipe == nullptr) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = pipe;
    return NO_ERROR;
}

local_pipe::local_pipe(int fd, USHORT initial_state) : handle_object(initial_state), pipe_socket(fd) {}

USHORT local_pipe::read(void* buffer, USHORT count, USHORT* count_read)
{
    *count_read = 0;
    if (count == 0)
        return NO_ERROR;
    reader_.store(this_thread(), std::memory_order_relaxed);
    if (pipe_writes_pending()) {
        USHORT result = send_held_before_read(this);
        if (result != NO_ERROR)
            return result;
    }
    flush_before_wait();  // the receive may wait
    if (peek_failure_ != NO_ERROR) {
        USHORT result = peek_failure_;
        peek_failure_ = NO_ERROR;
        return result;
    }
    ssize_t got = 0;
    for (;;) {
        got = ::recv(fd(), read_buffer_, sizeof read_buffer_, 0);
        if (got > 0)
            break;
        if (got == 0)
            return ERROR_BROKEN_PIPE;
        if (errno != EINTR)
            return result_of_transfer_errno(errno, io_kind::read);
    }
    return hand_out(read_buffer_, static_cast<std::size_t>(got), buffer, count, count_read);
}

USHORT local_pipe::peek(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state)
{
    if (read_ahead_next == read_ahead_end && peek_failure_ == NO_ERROR) {
        reader_.store(this_thread(), std::memory_order_relaxed);
        ssize_t got = 0;
        do {
            got = ::recv(fd(), read_buffer_, sizeof read_buffer_, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            read_ahead_next = read_buffer_;
            read_ahead_end = read_buffer_ + got;
        } else if (got == 0) {
            peek_failure_ = ERROR_BROKEN_PIPE;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            peek_failure_ = result_of_transfer_errno(errno, io_kind::read);
        }
    }
    return show_read_ahead(buffer, size, count, available, state, peek_failure_ != NO_ERROR);
}

USHORT local_pipe::write(const void* buffer, USHORT count, USHORT* count_written)
{
    *count_written = 0;
    std::unique_lock<std::mutex> hold = take_write_lock(write_lock_);
    if (count == 0)
        return NO_ERROR;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t sent = 0;
    bool may_hold = reader_.load(std::memory_order_relaxed) == this_thread();
    USHORT result = !may_hold && !pipe_writes_pending() ? send_both(nullptr, 0, bytes, count, &sent)
                                                         : joined_write(this, may_hold, bytes, count, &sent);
    *count_written = static_cast<USHORT>(sent);
    return result;
}

USHORT local_pipe::handle_type(USHORT* type, USHORT* device_attribute)
{
    *type = HANDTYPE_PIPE;
    *device_attribute = 0;
    return NO_ERROR;
}

USHORT local_pipe::seek(LONG, USHORT, ULONG*)
{
    return ERROR_INVALID_PARAMETER;  // a stream has no position
}

USHORT local_pipe::close()
{
    send_held_at_close(this);  // what was written leaves before the end
    if (::close(fd()) != 0 && errno != EINTR)
        return result_of_errno(errno);
    return NO_ERROR;
}

USHORT local_pipe::apply_state(USHORT new_state)
{
    return set_close_on_exec(fd(), (new_state & OPEN_NO_INHERIT) != 0);
}

bool local_pipe::interrupt_calls()
{
    // A waiting receive reads the end and a waiting send fails: both return.
    send_held_at_close(this);
    ::shutdown(fd(), SHUT_RDWR);
    return true;
}

void local_pipe::wait_for_writes()
{
    std::lock_guard<std::mutex> hold(write_lock_);
    send_held_pipe_writes();
}
