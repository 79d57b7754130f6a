#include "local_pipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "console_buffer.h"
#include "critical_section.h"
#include "errors.h"
#include "fd_object.h"
#include "held_writes.h"
#include "pipe_backends.h"
#include "small_lock.h"

namespace {

constexpr std::string_view SOCKET_PREFIX = "CoreFxPipe_";
constexpr USHORT PIPE_STATE = 0x0042 | HANDLE_STATE_NO_INHERIT;  // read/write, deny none
// Room for the largest frame and the control bytes around it.
constexpr std::size_t HOLD_SIZE = 4096;

// The held bytes. One pipe at a time holds some: a write to another pipe
// sends them first. Every send of held bytes happens under hold_lock.
small_lock hold_lock;
local_pipe* hold_pipe = nullptr;
unsigned char hold_bytes[HOLD_SIZE];
std::size_t hold_count = 0;
unsigned pipes_with_failure = 0;

// A safety net for a thread that holds bytes and then makes no call for a
// while: a helper thread ticks while writes are being held and sends what
// stayed held through a whole tick. It starts with the first hold and, once
// nothing was held for a while, sleeps until the next hold wakes it.
constexpr auto WATCH_TICK = std::chrono::milliseconds(2);
constexpr unsigned QUIET_TICKS = 50;
constexpr std::size_t WATCH_STACK_SIZE = 64 * 1024;
// Never destroyed: the helper may still wait on it while the process exits.
std::condition_variable_any& watch_wake = *new std::condition_variable_any;  // waits on hold_lock
bool watch_started = false;              // the rest under hold_lock too
bool watch_asleep = true;
unsigned long holds_begun = 0;

// Its address tells the threads apart.
constinit thread_local char thread_mark = 0;

const void* this_thread()
{
    return &thread_mark;
}

USHORT result_of_transfer_errno(int error, io_kind kind)
{
    switch (error) {
    case EPIPE:
    case ECONNRESET:
        return ERROR_BROKEN_PIPE;
    case ENOTCONN:
        return ERROR_PIPE_NOT_CONNECTED;
    default:
        return result_of_errno(error, kind);
    }
}

// Sends first and then second, every byte, in as few sends as the socket
// takes. second_sent counts the bytes of second that went.
USHORT send_both(int fd, const unsigned char* first, std::size_t first_count, const unsigned char* second,
                 std::size_t second_count, std::size_t* second_sent)
{
    *second_sent = 0;
    while (first_count + second_count > 0) {
        iovec parts[2] = {{const_cast<unsigned char*>(first), first_count},
                          {const_cast<unsigned char*>(second), second_count}};
        msghdr message{};
        message.msg_iov = first_count != 0 ? parts : parts + 1;
        message.msg_iovlen = first_count != 0 ? 2 : 1;
        ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return result_of_transfer_errno(errno, io_kind::write);
        }
        auto left = static_cast<std::size_t>(sent);
        std::size_t of_first = left < first_count ? left : first_count;
        first += of_first;
        first_count -= of_first;
        left -= of_first;
        second += left;
        second_count -= left;
        *second_sent += left;
    }
    return NO_ERROR;
}

// The helpers below run with hold_lock held.

void note_pending()
{
    attention_set(ATTENTION_PIPE_WRITES, hold_count != 0 || pipes_with_failure != 0);
}

void note_failure(local_pipe* pipe, USHORT result)
{
    if (pipe->unreported_failure == NO_ERROR)
        ++pipes_with_failure;
    pipe->unreported_failure = result;
    note_pending();
}

USHORT take_failure(local_pipe* pipe)
{
    USHORT result = pipe->unreported_failure;
    if (result != NO_ERROR) {
        pipe->unreported_failure = NO_ERROR;
        --pipes_with_failure;
        note_pending();
    }
    return result;
}

// Sends the held bytes, then more (of the holding pipe), and empties the hold.
USHORT send_held_then(const unsigned char* more, std::size_t count, std::size_t* more_sent)
{
    USHORT result = send_both(hold_pipe->fd(), hold_bytes, hold_count, more, count, more_sent);
    hold_count = 0;
    hold_pipe = nullptr;
    note_pending();
    return result;
}

// Sends the held bytes for a call that cannot report a failure: the next
// read or write of their pipe will.
void send_held_for_later()
{
    if (hold_pipe == nullptr)
        return;
    local_pipe* pipe = hold_pipe;
    std::size_t unused = 0;
    USHORT result = send_held_then(nullptr, 0, &unused);
    if (result != NO_ERROR)
        note_failure(pipe, result);
}

void* watch_held_writes(void*)
{
    unsigned long seen = 0;
    unsigned quiet = 0;
    hold_lock.lock();
    for (;;) {
        if (watch_asleep) {
            watch_wake.wait(hold_lock, [] { return !watch_asleep; });
            quiet = 0;
            seen = holds_begun;
        } else {
            watch_wake.wait_for(hold_lock, WATCH_TICK);
        }
        bool held = hold_count != 0;
        if (held && holds_begun == seen)
            send_held_for_later();
        seen = holds_begun;
        quiet = held ? 0 : quiet + 1;
        if (quiet == QUIET_TICKS)
            watch_asleep = true;
    }
}

// A hold begins: the helper watches it. Under hold_lock.
void note_hold_begun()
{
    ++holds_begun;
    if (!watch_asleep)
        return;
    watch_asleep = false;
    if (watch_started) {
        watch_wake.notify_one();
        return;
    }
    // The helper takes no signal: those stay with the program's threads.
    watch_started = true;
    pthread_attr_t attributes;
    ::pthread_attr_init(&attributes);
    ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    ::pthread_attr_setstacksize(&attributes, WATCH_STACK_SIZE);
    sigset_t every_signal;
    sigset_t before;
    ::sigfillset(&every_signal);
    ::pthread_sigmask(SIG_SETMASK, &every_signal, &before);
    pthread_t helper;
    if (::pthread_create(&helper, &attributes, watch_held_writes, nullptr) != 0)
        watch_started = false;  // tried again with the next hold
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::pthread_attr_destroy(&attributes);
    if (!watch_started)
        watch_asleep = true;
}

}  // namespace

void send_held_pipe_writes()
{
    if (!pipe_writes_pending())
        return;
    hold_lock.lock();
    send_held_for_later();
    hold_lock.unlock();
}

USHORT send_held_before_read(handle_object* object)
{
    auto* pipe = dynamic_cast<local_pipe*>(object);
    hold_lock.lock();
    USHORT result = NO_ERROR;
    if (pipe != nullptr && hold_pipe == pipe) {
        std::size_t unused = 0;
        result = send_held_then(nullptr, 0, &unused);
    } else {
        send_held_for_later();
    }
    if (result == NO_ERROR && pipe != nullptr)
        result = take_failure(pipe);
    hold_lock.unlock();
    return result;
}

void send_held_pipe_writes_from_signal()
{
    // The handler ends the process, so the lock is never given back.
    if (!pipe_writes_pending() || !hold_lock.try_lock() || hold_pipe == nullptr)
        return;
    std::size_t unused = 0;
    send_both(hold_pipe->fd(), hold_bytes, hold_count, nullptr, 0, &unused);  // sendmsg is async-signal-safe
}

bool local_pipe_address(std::string_view name, sockaddr_un* address)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = folder != nullptr && *folder != '\0' ? folder : "/tmp";
    if (path.back() != '/')
        path += '/';
    path += SOCKET_PREFIX;
    path += name;
    std::memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof address->sun_path)
        return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

USHORT open_local_pipe(std::string_view name, handle_object** object)
{
    sockaddr_un address;
    if (!local_pipe_address(name, &address))
        return ERROR_FILENAME_EXCED_RANGE;
    // Non-blocking for the connect alone, so that a full queue gives EAGAIN
    // instead of waiting for the host to accept.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return result_of_errno(errno);
    int connected = 0;
    do {
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (connected != 0 && errno == EINTR);
    if (connected != 0 || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        int error = errno;
        ::close(fd);
        return result_of_pipe_open_errno(error);
    }
    auto* pipe = new (std::nothrow) local_pipe(fd, PIPE_STATE);
    if (pipe == nullptr) {
        ::close(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = pipe;
    return NO_ERROR;
}

local_pipe::local_pipe(int fd, USHORT initial_state) : handle_object(initial_state), fd_(fd) {}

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
    console_flush();  // the receive may wait
    if (peek_failure_ != NO_ERROR) {
        USHORT result = peek_failure_;
        peek_failure_ = NO_ERROR;
        return result;
    }
    ssize_t got = 0;
    for (;;) {
        got = ::recv(fd_, read_buffer_, sizeof read_buffer_, 0);
        if (got > 0)
            break;
        if (got == 0)
            return ERROR_BROKEN_PIPE;
        if (errno != EINTR)
            return result_of_transfer_errno(errno, io_kind::read);
    }
    auto taken = static_cast<std::size_t>(got) < count ? static_cast<std::size_t>(got) : count;
    std::memcpy(buffer, read_buffer_, taken);
    held_next = read_buffer_ + taken;
    held_end = read_buffer_ + got;
    *count_read = static_cast<USHORT>(taken);
    return NO_ERROR;
}

USHORT local_pipe::peek(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state)
{
    if (held_next == held_end && peek_failure_ == NO_ERROR) {
        reader_.store(this_thread(), std::memory_order_relaxed);
        ssize_t got = 0;
        do {
            got = ::recv(fd_, read_buffer_, sizeof read_buffer_, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0) {
            held_next = read_buffer_;
            held_end = read_buffer_ + got;
        } else if (got == 0) {
            peek_failure_ = ERROR_BROKEN_PIPE;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
            peek_failure_ = result_of_transfer_errno(errno, io_kind::read);
        }
    }
    auto held = static_cast<std::size_t>(held_end - held_next);
    std::size_t copied = held < size ? held : size;
    if (copied != 0)
        std::memcpy(buffer, held_next, copied);
    *count = static_cast<USHORT>(copied);
    available->cbpipe = static_cast<USHORT>(held < 0xFFFF ? held : 0xFFFF);
    available->cbmessage = 0;
    *state = peek_failure_ == NO_ERROR ? NP_STATE_CONNECTED : NP_STATE_CLOSING;
    return NO_ERROR;
}

USHORT local_pipe::write(const void* buffer, USHORT count, USHORT* count_written)
{
    *count_written = 0;
    std::unique_lock<std::mutex> hold(write_lock_);
    while (critical_section_held_by_other()) {
        hold.unlock();
        critical_section_wait();
        hold.lock();
    }
    if (count == 0)
        return NO_ERROR;
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    std::size_t sent = 0;
    bool may_hold = reader_.load(std::memory_order_relaxed) == this_thread();
    if (!may_hold && !pipe_writes_pending()) {
        USHORT result = send_both(fd_, nullptr, 0, bytes, count, &sent);
        *count_written = static_cast<USHORT>(sent);
        return result;
    }
    hold_lock.lock();
    USHORT result = take_failure(this);
    if (result == NO_ERROR) {
        if (hold_pipe != this)
            send_held_for_later();
        if (may_hold && count <= HOLD_SIZE - hold_count) {
            if (hold_count == 0)
                note_hold_begun();
            std::memcpy(hold_bytes + hold_count, bytes, count);
            hold_count += count;
            hold_pipe = this;
            note_pending();
            sent = count;
        } else if (hold_pipe == this) {
            result = send_held_then(bytes, count, &sent);
        } else {
            result = send_both(fd_, nullptr, 0, bytes, count, &sent);
        }
    }
    hold_lock.unlock();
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
    // What was written leaves before the end; the pipe is going, so a
    // failure has nobody to be told to.
    hold_lock.lock();
    if (hold_pipe == this) {
        std::size_t unused = 0;
        send_held_then(nullptr, 0, &unused);
    }
    take_failure(this);
    hold_lock.unlock();
    if (::close(fd_) != 0 && errno != EINTR)
        return result_of_errno(errno);
    return NO_ERROR;
}

USHORT local_pipe::apply_state(USHORT new_state)
{
    return set_close_on_exec(fd_, (new_state & HANDLE_STATE_NO_INHERIT) != 0);
}

void local_pipe::wait_for_writes()
{
    std::lock_guard<std::mutex> hold(write_lock_);
    send_held_pipe_writes();
}
