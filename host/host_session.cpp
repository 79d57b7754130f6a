#include "host/host_session.h"

#include "host/noisy_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

namespace tarvik_host {

namespace {

// How long a close waits for the peer to take what was written.
constexpr std::chrono::seconds drain_limit{2};
// smbd takes the host's bytes into the READ it is answering and drops them
// when the end of the stream reaches it before that answer has gone out; it
// is given this much more once it has taken everything.
constexpr milliseconds answer_allowance{50};

int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

const char* to_string(io_status status)
{
    switch (status) {
    case io_status::ok: return "ok";
    case io_status::timeout: return "timeout";
    case io_status::peer_closed: return "closed by the client";
    case io_status::host_closed: return "closed by the host";
    case io_status::failed: return "failed";
    }
    return "?";
}

host_session::host_session(unique_fd socket, std::shared_ptr<void> instance)
    : instance_(std::move(instance)), socket_(std::move(socket))
{
    if (socket_) {
        int flags = ::fcntl(socket_.get(), F_GETFL);
        ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    }
}

host_session& host_session::operator=(host_session&& other) noexcept
{
    if (this != &other) {
        close();
        socket_ = std::move(other.socket_);
        instance_ = std::move(other.instance_);
        input_ = std::move(other.input_);
        input_pos_ = other.input_pos_;
        peer_gone_ = other.peer_gone_;
        cut_ = other.cut_;
        cut_mode_ = other.cut_mode_;
        cut_done_ = other.cut_done_;
        last_write_ = other.last_write_;
        write_timeout_ = other.write_timeout_;
        recording_ = other.recording_;
        line_ = std::move(other.line_);
        record_ = std::move(other.record_);
        written_ = other.written_;
        consumed_ = other.consumed_;
    }
    return *this;
}

io_status host_session::send_all(std::string_view bytes)
{
    std::string damaged;
    std::string_view wire = bytes;
    if (line_) {
        damaged = line_->carry(direction::to_client, bytes);
        wire = damaged;
    }
    // What counts as written is the host's own bytes; through a noisy line
    // a failed write is counted up to the same length.
    auto account = [&](size_t sent) {
        size_t own = sent == wire.size() ? bytes.size() : std::min(sent, bytes.size());
        written_ += own;
        note(direction::to_client, bytes.substr(0, own));
    };
    auto deadline = clock::now() + write_timeout_;
    size_t done = 0;
    while (done < wire.size()) {
        ssize_t n = ::send(socket_.get(), wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{socket_.get(), POLLOUT, 0};
            int ready = ::poll(&p, 1, remaining_ms(deadline));
            if (ready == 0) {
                account(done);
                return io_status::timeout;
            }
            continue;
        }
        int error = errno;
        account(done);
        return (error == EPIPE || error == ECONNRESET) ? io_status::peer_closed : io_status::failed;
    }
    account(done);
    return io_status::ok;
}

bool host_session::write(std::string_view bytes)
{
    if (!socket_) {
        last_write_ = io_status::host_closed;
        return false;
    }
    bool cut_here = false;
    std::string_view part = bytes;
    if (cut_ && *cut_ <= bytes.size()) {
        part = bytes.substr(0, static_cast<size_t>(*cut_));
        cut_here = true;
    }
    io_status status = part.empty() ? io_status::ok : send_all(part);
    if (cut_)
        *cut_ -= part.size();
    if (cut_here && status == io_status::ok) {
        end_mode mode = cut_mode_;
        cut_.reset();
        cut_done_ = true;
        if (mode == end_mode::reset)
            reset();
        else
            close();
    }
    last_write_ = status != io_status::ok ? status : part.size() == bytes.size() ? io_status::ok : io_status::host_closed;
    return last_write_ == io_status::ok;
}

io_status host_session::fill(clock::time_point deadline)
{
    if (!socket_)
        return io_status::host_closed;
    if (peer_gone_)
        return io_status::peer_closed;
    if (input_pos_ == input_.size()) {
        input_.clear();
        input_pos_ = 0;
    }
    for (;;) {
        char chunk[65536];
        ssize_t n = ::recv(socket_.get(), chunk, sizeof chunk, 0);
        if (n > 0) {
            if (!line_) {
                input_.append(chunk, static_cast<size_t>(n));
                return io_status::ok;
            }
            std::string heard = line_->carry(direction::from_client, std::string_view(chunk, static_cast<size_t>(n)));
            if (heard.empty())
                continue;  // the line lost all of it
            input_.append(heard);
            return io_status::ok;
        }
        if (n == 0) {
            peer_gone_ = true;
            return io_status::peer_closed;
        }
        if (errno == EINTR)
            continue;
        if (errno == ECONNRESET || errno == EPIPE) {
            peer_gone_ = true;
            return io_status::peer_closed;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return io_status::failed;
        pollfd p{socket_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, remaining_ms(deadline));
        if (ready == 0)
            return io_status::timeout;
    }
}

void host_session::consumed(std::string_view bytes)
{
    consumed_ += bytes.size();
    note(direction::from_client, bytes);
}

// A test may read on one thread while it writes on another: the record
// takes one direction's bytes at a time.
void host_session::note(direction way, std::string_view bytes)
{
    static std::mutex record_lock;
    if (!recording_)
        return;
    std::lock_guard<std::mutex> hold(record_lock);
    record_.add(way, bytes);
}

byte_read host_session::read_byte(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    if (input_pos_ == input_.size()) {
        io_status status = fill(deadline);
        if (status != io_status::ok)
            return {status, 0};
    }
    char c = input_[input_pos_++];
    consumed(std::string_view(&c, 1));
    return {io_status::ok, static_cast<uint8_t>(c)};
}

bytes_read host_session::read_exact(size_t count, milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    bytes_read result;
    while (result.bytes.size() < count) {
        if (input_pos_ == input_.size()) {
            io_status status = fill(deadline);
            if (status != io_status::ok) {
                result.status = status;
                break;
            }
        }
        size_t take = std::min(count - result.bytes.size(), input_.size() - input_pos_);
        std::string_view piece(input_.data() + input_pos_, take);
        result.bytes.append(piece);
        input_pos_ += take;
        consumed(piece);
    }
    return result;
}

bytes_read host_session::read_until(std::string_view marker, milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    bytes_read result;
    while (marker.empty() || result.bytes.size() < marker.size() ||
           result.bytes.compare(result.bytes.size() - marker.size(), marker.size(), marker) != 0) {
        if (marker.empty())
            break;
        if (input_pos_ == input_.size()) {
            io_status status = fill(deadline);
            if (status != io_status::ok) {
                result.status = status;
                break;
            }
        }
        char c = input_[input_pos_++];
        result.bytes += c;
        consumed(std::string_view(&c, 1));
    }
    return result;
}

bytes_read host_session::read_to_end(milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    bytes_read result;
    for (;;) {
        if (input_pos_ == input_.size()) {
            io_status status = fill(deadline);
            if (status != io_status::ok) {
                result.status = status;
                return result;
            }
        }
        std::string_view piece(input_.data() + input_pos_, input_.size() - input_pos_);
        result.bytes.append(piece);
        input_pos_ = input_.size();
        consumed(piece);
    }
}

bytes_read host_session::read_while_arriving(milliseconds quiet, milliseconds limit)
{
    auto end = clock::now() + limit;
    bytes_read result;
    for (;;) {
        if (input_pos_ == input_.size()) {
            auto deadline = std::min(end, clock::now() + quiet);
            io_status status = fill(deadline);
            if (status != io_status::ok) {
                // Falling quiet is what was asked for, not a failure.
                result.status = status == io_status::timeout ? io_status::ok : status;
                return result;
            }
        }
        std::string_view piece(input_.data() + input_pos_, input_.size() - input_pos_);
        result.bytes.append(piece);
        input_pos_ = input_.size();
        consumed(piece);
        if (clock::now() >= end)
            return result;
    }
}

byte_read host_session::request_key(milliseconds timeout)
{
    if (!write("\xFF\x01"))
        return {last_write_, 0};
    return read_byte(timeout);
}

void host_session::close()
{
    if (drain_before_close_ && socket_) {
        // What the peer has not read yet counts as unsent on a Unix socket.
        auto deadline = clock::now() + drain_limit;
        int unread = 0;
        while (::ioctl(socket_.get(), TIOCOUTQ, &unread) == 0 && unread > 0 && clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        std::this_thread::sleep_for(answer_allowance);
    }
    socket_.reset();
    instance_.reset();
}

void host_session::reset()
{
    if (socket_) {
        linger off{1, 0};
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
    }
    close();
}

void host_session::end_after(uint64_t count, end_mode mode)
{
    cut_mode_ = mode;
    if (count == 0) {
        cut_.reset();
        cut_done_ = true;
        if (mode == end_mode::reset)
            reset();
        else
            close();
        return;
    }
    cut_ = count;
}

}  // namespace tarvik_host
