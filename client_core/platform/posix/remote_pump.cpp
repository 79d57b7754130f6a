#include "remote_pump.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <vector>

#include "libssh_loader.h"
#include "local_queue.h"
#include "remote_session.h"

namespace {

// Bytes from the server held for the handle at most; while it is full the
// channel's window stays shut and the server waits.
constexpr std::size_t TO_LOCAL_LIMIT = 256 * 1024;
constexpr std::size_t CHUNK = 32 * 1024;
// A wait is cut short now and then to look at the session again.
constexpr int POLL_LIMIT_MS = 1000;
// The longest a blocking libssh call may take while the pump shuts down.
constexpr long CLOSE_TIMEOUT_SECONDS = 5;
// How long the server gets to hand the last bytes to the host.
constexpr std::chrono::milliseconds DRAIN_LIMIT{2000};

class pump {
public:
    pump(ssh_session session, ssh_channel channel, int fd) : session_(session), channel_(channel), fd_(fd) {}

    void run()
    {
        libssh.ssh_set_blocking(session_, 0);
        event_ = libssh.ssh_event_new();
        if (event_ != nullptr && libssh.ssh_event_add_session(event_, session_) == SSH_OK) {
            while (step()) {
                wait();
            }
        }
        finish();
    }

private:
    // Moves what can be moved now; false once the pump is done.
    bool step()
    {
        take_from_channel();
        if (!to_local_.send_to(fd_))
            local_open_ = false;
        if (local_open_ && !take_from_local())
            local_open_ = false;
        if (!local_open_)
            return false;
        // The server's end, once everything it sent has been handed on.
        bool channel_ended = libssh.ssh_channel_is_eof(channel_) != 0 || libssh.ssh_channel_is_closed(channel_) != 0 ||
                             libssh.ssh_is_connected(session_) == 0;
        return !(channel_ended && to_local_.held() == 0);
    }

    void take_from_channel()
    {
        unsigned char chunk[CHUNK];
        while (to_local_.has_room()) {
            int got = libssh.ssh_channel_read_nonblocking(channel_, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            to_local_.add(chunk, static_cast<std::size_t>(got));
        }
    }

    // Sends what the handle wrote, as far as the channel's window allows.
    // False when the handle's end is closed or the channel failed.
    bool take_from_local()
    {
        for (;;) {
            if (to_remote_sent_ == to_remote_length_) {
                std::size_t room = libssh.ssh_channel_window_size(channel_);
                if (room == 0)
                    return true;
                ssize_t got = ::recv(fd_, to_remote_, room < sizeof to_remote_ ? room : sizeof to_remote_,
                                     MSG_DONTWAIT);
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    return errno == EAGAIN || errno == EWOULDBLOCK;
                }
                if (got == 0)
                    return false;
                to_remote_length_ = static_cast<std::size_t>(got);
                to_remote_sent_ = 0;
            }
            std::size_t room = libssh.ssh_channel_window_size(channel_);
            std::size_t left = to_remote_length_ - to_remote_sent_;
            if (room == 0)
                return true;
            int written = libssh.ssh_channel_write(channel_, to_remote_ + to_remote_sent_,
                                            static_cast<uint32_t>(left < room ? left : room));
            if (written == SSH_AGAIN || written == 0)
                return true;
            if (written < 0)
                return false;
            to_remote_sent_ += static_cast<std::size_t>(written);
        }
    }

    static int note_local_event(socket_t, int, void*) { return SSH_OK; }

    // Until the session, or the handle's end as far as there is something
    // to do with it, has news.
    void wait()
    {
        short wanted = 0;
        if (to_local_.held() > 0)
            wanted |= POLLOUT;
        if (to_remote_sent_ == to_remote_length_ && libssh.ssh_channel_window_size(channel_) > 0)
            wanted |= POLLIN;
        if (wanted != registered_) {
            if (registered_ != 0)
                libssh.ssh_event_remove_fd(event_, fd_);
            registered_ = 0;
            if (wanted != 0 && libssh.ssh_event_add_fd(event_, fd_, wanted, note_local_event, this) == SSH_OK)
                registered_ = wanted;
        }
        if (libssh.ssh_is_connected(session_) != 0) {
            libssh.ssh_event_dopoll(event_, POLL_LIMIT_MS);
        } else {
            // The connection is gone; what it brought still goes to the handle.
            pollfd local = {fd_, POLLOUT, 0};
            ::poll(&local, 1, POLL_LIMIT_MS);
        }
    }

    void finish()
    {
        // The handle reads the end of the stream (or, with bytes of its own
        // still unread here, a reset); both read as a broken pipe.
        ::close(fd_);
        if (registered_ != 0)
            libssh.ssh_event_remove_fd(event_, fd_);
        registered_ = 0;
        if (!local_open_)
            let_the_server_drain();
        if (event_ != nullptr) {
            libssh.ssh_event_remove_session(event_, session_);
            libssh.ssh_event_free(event_);
        }
        long timeout = CLOSE_TIMEOUT_SECONDS;
        libssh.ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
        if (libssh.ssh_channel_is_open(channel_) != 0) {
            libssh.ssh_channel_send_eof(channel_);
            libssh.ssh_channel_close(channel_);
        }
        libssh.ssh_blocking_flush(session_, static_cast<int>(CLOSE_TIMEOUT_SECONDS * 1000));
        libssh.ssh_channel_free(channel_);
        close_ssh_session(session_);
    }

    // The handle's end closed. sshd drops what it has not yet written to
    // the host's socket when the connection ends, so the channel's end of
    // file goes first and the server's answer to it (the host closing its
    // end) is awaited, for a bounded time. What the host still sends is
    // dropped: nobody reads it any more.
    void let_the_server_drain()
    {
        if (event_ == nullptr || libssh.ssh_channel_is_open(channel_) == 0 ||
            libssh.ssh_channel_send_eof(channel_) != SSH_OK)
            return;
        auto deadline = std::chrono::steady_clock::now() + DRAIN_LIMIT;
        unsigned char dropped[CHUNK];
        while (libssh.ssh_channel_is_eof(channel_) == 0 && libssh.ssh_channel_is_closed(channel_) == 0 &&
               libssh.ssh_is_connected(session_) != 0) {
            while (libssh.ssh_channel_read_nonblocking(channel_, dropped, sizeof dropped, 0) > 0) {
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            libssh.ssh_event_dopoll(event_, static_cast<int>(left.count()));
        }
    }

    ssh_session session_;
    ssh_channel channel_;
    int fd_;
    ssh_event event_ = nullptr;
    short registered_ = 0;
    bool local_open_ = true;
    local_queue to_local_{TO_LOCAL_LIMIT};
    unsigned char to_remote_[CHUNK];
    std::size_t to_remote_length_ = 0;
    std::size_t to_remote_sent_ = 0;
};

}  // namespace

bool start_remote_pump(pump_thread& thread, ssh_session session, ssh_channel channel, int bridge_fd)
{
    return thread.start([session, channel, bridge_fd] {
        pump bridge(session, channel, bridge_fd);
        bridge.run();
    });
}
