// One connected client: the host's side of the byte stream, with every wait
// bounded by a timeout, and the ways a host may end a connection.
#pragma once

#include "host/transcript.h"
#include "host/unique_fd.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik_host {

using std::chrono::milliseconds;

class noisy_line;

enum class io_status {
    ok,
    timeout,      // nothing came (or could be written) in time
    peer_closed,  // the client closed its end or reset the connection
    host_closed,  // the host closed it: close(), reset() or a cut
    failed,       // any other socket error
};

const char* to_string(io_status status);

struct byte_read {
    io_status status = io_status::ok;
    uint8_t value = 0;
    bool ok() const { return status == io_status::ok; }
};

struct bytes_read {
    io_status status = io_status::ok;  // why reading stopped, ok when the request was met
    std::string bytes;
};

enum class end_mode { close, reset };

class host_session {
public:
    // Takes a connected stream socket. `instance` is held while the
    // connection is open (the server counts busy instances through it).
    explicit host_session(unique_fd socket, std::shared_ptr<void> instance = {});
    host_session(host_session&&) noexcept = default;
    host_session& operator=(host_session&& other) noexcept;
    ~host_session() = default;

    // Writes all bytes; false when not all of them reached the socket (the
    // connection is gone, the write timeout passed, or a cut ended it first).
    bool write(std::string_view bytes);
    bool write_byte(uint8_t byte) { return write(std::string_view(reinterpret_cast<const char*>(&byte), 1)); }
    bool form_feed() { return write_byte(12); }

    // Asks for a key (0xFF 0x01) and reads one byte.
    byte_read request_key(milliseconds timeout);

    byte_read read_byte(milliseconds timeout);
    // Up to `count` bytes; less when the time is up or the connection ends.
    bytes_read read_exact(size_t count, milliseconds timeout);
    // Until `marker` has been read (it is included), or the time is up.
    bytes_read read_until(std::string_view marker, milliseconds timeout);
    // Until the client closes (status peer_closed) or the time is up.
    bytes_read read_to_end(milliseconds timeout);
    // What arrives until nothing has come for `quiet`, at most `limit` in all.
    bytes_read read_while_arriving(milliseconds quiet, milliseconds limit);

    // Clean close: the client reads the end of the stream.
    void close();
    // From now on a clean close first lets the peer take every byte written
    // (for a while at most). smbd drops what a host wrote last when the end
    // of the stream comes with it while a longer read of its client waits.
    void drain_before_close() { drain_before_close_ = true; }
    // Close with SO_LINGER 0. On a Unix socket the client then reads
    // ECONNRESET if bytes it sent are still unread here, else the end of the
    // stream.
    void reset();
    // Closes (or resets) the connection right after `count` more bytes have
    // been written; 0 ends it now. Writes past the cut are dropped.
    void end_after(uint64_t count, end_mode mode = end_mode::close);
    void cancel_end_after() { cut_.reset(); }

    // Why the last write fell short (ok when it did not).
    io_status last_write_status() const { return last_write_; }
    bool is_open() const { return static_cast<bool>(socket_); }
    // The connected socket, for a caller that waits on several descriptors
    // at once (-1 once closed), and the bytes already read from it that no
    // read has taken yet: while there are some, it need not wait.
    int descriptor() const { return socket_.get(); }
    size_t buffered() const { return input_.size() - input_pos_; }
    bool was_cut() const { return cut_done_; }

    void set_write_timeout(milliseconds timeout) { write_timeout_ = timeout; }
    // From now on what the host writes and reads crosses `line` (none: a
    // perfect line). The record keeps the host's own bytes: what it meant to
    // write, and what reached it.
    void set_line(std::shared_ptr<noisy_line> line) { line_ = std::move(line); }
    void set_recording(bool on) { recording_ = on; }
    transcript& record() { return record_; }
    const transcript& record() const { return record_; }

    uint64_t bytes_written() const { return written_; }
    uint64_t bytes_consumed() const { return consumed_; }

private:
    using clock = std::chrono::steady_clock;

    io_status fill(clock::time_point deadline);
    io_status send_all(std::string_view bytes);
    void consumed(std::string_view bytes);
    void note(direction way, std::string_view bytes);

    std::shared_ptr<void> instance_;  // released after the socket closes
    unique_fd socket_;
    std::string input_;  // bytes read from the socket and not yet consumed
    size_t input_pos_ = 0;
    bool peer_gone_ = false;
    std::optional<uint64_t> cut_;
    end_mode cut_mode_ = end_mode::close;
    bool cut_done_ = false;
    bool drain_before_close_ = false;
    io_status last_write_ = io_status::ok;
    milliseconds write_timeout_{20000};
    bool recording_ = true;
    std::shared_ptr<noisy_line> line_;
    transcript record_;
    uint64_t written_ = 0;
    uint64_t consumed_ = 0;
};

}  // namespace tarvik_host
