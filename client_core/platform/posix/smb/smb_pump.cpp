#include "smb_pump.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "local_queue.h"
#include "smb_status.h"

namespace smb {

namespace {

// Bytes from the server held for the handle at most before the next READ
// waits; the host then waits too.
constexpr std::size_t TO_LOCAL_LIMIT = 256 * 1024;
// How long the server gets to take the last writes once the handle's end
// closed, and to answer the CLOSE.
constexpr std::chrono::milliseconds DRAIN_LIMIT{2000};
constexpr std::chrono::milliseconds CLOSE_LIMIT{1000};

using clock = std::chrono::steady_clock;

class relay {
public:
    relay(link& with, const file_id& id, int bridge) : with_(with), id_(id), bridge_(bridge) {}

    void run()
    {
        while (!done()) {
            send_requests();
            wait_and_move();
        }
        ::close(bridge_);
        ::close(with_.fd);
    }

private:
    bool done()
    {
        if (remote_ended_)
            return to_local_.held() == 0 || local_gone_;
        if (!local_ended_)
            return false;
        // The handle's end closed: its last bytes go out first (within a
        // bound), then the CLOSE, whose answer is waited for a moment.
        auto now = clock::now();
        if (drain_until_ == clock::time_point{})
            drain_until_ = now + DRAIN_LIMIT;
        bool written = to_remote_.empty() && !write_pending_;
        if (!written)
            return now >= drain_until_;
        if (!close_sent_) {
            queue_close();
            close_until_ = now + CLOSE_LIMIT;
            return false;
        }
        return close_answered_ || now >= close_until_;
    }

    void send_requests()
    {
        if (remote_ended_ || close_sent_)
            return;
        connection& state = with_.state;
        if (!read_pending_ && to_local_.has_room()) {
            std::uint16_t charge = state.charge_for(with_.read_size);
            if (state.can_send(charge)) {
                queue(state.request(READ, charge, &read_id_,
                                    [&](byte_writer& out) { write_read(out, id_, with_.read_size); }));
                read_pending_ = true;
            }
        }
        if (!write_pending_ && !to_remote_.empty()) {
            write_length_ = std::min<std::size_t>(to_remote_.size(), with_.write_size);
            std::uint16_t charge = state.charge_for(write_length_);
            if (state.can_send(charge)) {
                byte_view data(to_remote_.data(), write_length_);
                queue(state.request(WRITE, charge, &write_id_, [&](byte_writer& out) { write_write(out, id_, data); }));
                write_pending_ = true;
            }
        }
        // Nothing outstanding and no credit to ask with: the server left us
        // no way on.
        if (!read_pending_ && !write_pending_ && out_.empty() && !state.can_send(1))
            remote_ended_ = true;
    }

    void queue_close()
    {
        close_sent_ = true;
        if (remote_ended_ || !with_.state.can_send(1))
            return;
        queue(with_.state.request(CLOSE, 1, &close_id_, [&](byte_writer& out) { write_close(out, id_); }));
    }

    void queue(bytes frame) { out_.push_back(std::move(frame)); }

    int wait_limit_ms() const
    {
        clock::time_point until{};
        if (local_ended_ && !remote_ended_)
            until = close_sent_ ? close_until_ : drain_until_;
        if (until == clock::time_point{})
            return -1;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        return left < 0 ? 0 : static_cast<int>(left) + 1;
    }

    void wait_and_move()
    {
        pollfd waits[2] = {{with_.fd, 0, 0}, {bridge_, 0, 0}};
        if (!remote_ended_) {
            waits[0].events = POLLIN;
            if (!out_.empty())
                waits[0].events |= POLLOUT;
        }
        if (!local_ended_ && to_remote_.size() < 2 * static_cast<std::size_t>(with_.write_size))
            waits[1].events |= POLLIN;
        if (!local_gone_ && to_local_.held() > 0)
            waits[1].events |= POLLOUT;
        // A socket with nothing to wait for is left out: its hang-up would
        // end every wait at once.
        for (pollfd& wait : waits) {
            if (wait.events == 0)
                wait.fd = -1;
        }
        if (::poll(waits, 2, wait_limit_ms()) < 0)
            return;  // EINTR: look again
        if ((waits[0].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 && !remote_ended_)
            send_out();
        if ((waits[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !remote_ended_)
            take_in();
        if ((waits[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0 && !local_ended_)
            take_from_local();
        if (to_local_.held() > 0 && !local_gone_)
            give_to_local();
    }

    void send_out()
    {
        while (!out_.empty()) {
            bytes& front = out_.front();
            ssize_t sent = ::send(with_.fd, front.data() + out_sent_, front.size() - out_sent_,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    remote_ended_ = true;  // the connection is lost
                return;
            }
            out_sent_ += static_cast<std::size_t>(sent);
            if (out_sent_ == front.size()) {
                out_.pop_front();
                out_sent_ = 0;
            }
        }
    }

    void take_in()
    {
        frame_reader::state state = with_.reader.read_from(with_.fd);
        bytes frame;
        bool malformed = false;
        while (!remote_ended_ && with_.reader.next(&frame, &malformed)) {
            header fields;
            std::string why;
            if (!with_.state.take(&frame, &fields, &why))
                remote_ended_ = true;
            else
                answer(fields, frame);
        }
        if (malformed || state != frame_reader::state::more)
            remote_ended_ = true;
    }

    // A response: a READ's bytes go to the handle, a WRITE's count takes
    // what was sent; any failure of either is the pipe's end.
    void answer(const header& fields, const bytes& message)
    {
        if (fields.status == STATUS_PENDING)
            return;
        bool ok = fields.status == STATUS_SUCCESS || fields.status == STATUS_BUFFER_OVERFLOW;
        if (read_pending_ && fields.message_id == read_id_) {
            read_pending_ = false;
            byte_view data;
            if (!ok || !parse_read(message, &data)) {
                remote_ended_ = true;
                return;
            }
            to_local_.add(data.data(), data.size());
        } else if (write_pending_ && fields.message_id == write_id_) {
            write_pending_ = false;
            std::uint32_t count = 0;
            if (fields.status != STATUS_SUCCESS || !parse_write(message, &count) || count > write_length_) {
                remote_ended_ = true;
                return;
            }
            // A pipe takes the whole write; what it did not take is sent again.
            to_remote_.erase(to_remote_.begin(), to_remote_.begin() + count);
        } else if (close_sent_ && fields.message_id == close_id_) {
            close_answered_ = true;
        }
    }

    void take_from_local()
    {
        std::size_t limit = 2 * static_cast<std::size_t>(with_.write_size);
        if (to_remote_.size() >= limit)
            return;
        std::size_t room = std::min(limit - to_remote_.size(), sizeof piece_);
        ssize_t got = 0;
        do {
            got = ::recv(bridge_, piece_, room, MSG_DONTWAIT);
        } while (got < 0 && errno == EINTR);
        if (got > 0)
            to_remote_.insert(to_remote_.end(), piece_, piece_ + got);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            local_ended_ = true;
    }

    void give_to_local()
    {
        if (!to_local_.send_to(bridge_)) {
            local_gone_ = true;  // nobody reads the handle any more
            local_ended_ = true;
        }
    }

    link& with_;
    file_id id_;
    int bridge_;
    std::deque<bytes> out_;
    std::size_t out_sent_ = 0;
    bool read_pending_ = false;
    std::uint64_t read_id_ = 0;
    bool write_pending_ = false;
    std::uint64_t write_id_ = 0;
    std::size_t write_length_ = 0;
    bool close_sent_ = false;
    bool close_answered_ = false;
    std::uint64_t close_id_ = 0;
    bytes to_remote_;  // from the handle; its front is the WRITE in flight
    local_queue to_local_{TO_LOCAL_LIMIT};
    bool local_ended_ = false;  // the handle's end closed (or went away)
    bool local_gone_ = false;   // it cannot take bytes any more
    bool remote_ended_ = false;  // the pipe ended, failed, or the connection did
    clock::time_point drain_until_{};
    clock::time_point close_until_{};
    std::uint8_t piece_[64 * 1024];
};

}  // namespace

bool start_pump(pump_thread& thread, std::unique_ptr<link> with, const file_id& id, int bridge_fd)
{
    link* taken = with.get();
    if (!thread.start([taken, id, bridge_fd] {
            std::unique_ptr<link> owned(taken);
            relay(*owned, id, bridge_fd).run();
        }))
        return false;
    with.release();
    return true;
}

}  // namespace smb
