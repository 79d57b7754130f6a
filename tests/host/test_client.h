// The client's half of the pipe protocol, written for the tests from the
// protocol's description and independent of the host library: the host is
// checked against it, and it must not share the host's mistakes. So it
// writes and reads frames itself (frame_bytes, read_frame_rest) on purpose,
// as does the client (client_core/xfer_frame.h); the host side's one
// writer of frames is host/xfer_frames.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace host_test {

using std::chrono::milliseconds;

inline constexpr char SOH = 0x01, STX = 0x02, ETX = 0x03, ENQ = 0x05, ACK = 0x06, NAK = 0x15, CAN = 0x18;

// A frame on the wire: type, length low byte, high byte, payload, sum.
std::string frame_bytes(char type, std::string_view payload);
std::string frame_bytes(char type, uint16_t length, std::string_view payload, uint8_t checksum);
uint8_t byte_sum(std::string_view bytes);

// What the document's receiving client ends with.
enum class receive_end {
    sizes_agree,         // ACK written for the end frame
    sizes_differ,        // CAN written for the end frame
    excessive_errors,    // tenth attempt: CAN written
    host_cancelled,      // CAN read while awaiting a frame
    open_refused,        // CAN written instead of opening (fault)
    cancelled_by_fault,  // CAN written for a data frame (fault)
    pipe_ended,          // the stream ended or stayed silent
};

// What the document's sending client ends with.
enum class send_end {
    acknowledged,        // ACK read for the end frame
    no_enq,              // ten bytes without ENQ: CAN written
    receiver_cancelled,  // CAN read while awaiting ENQ
    excessive_errors,    // tenth header try: CAN written
    host_cancelled,      // CAN read while awaiting the header
    open_failed,         // no such file: CAN written
    cancelled_in_data,   // CAN read after a data frame
    cancelled_at_end,    // CAN read after the end frame
    end_timeout,         // ten stray bytes after the end frame
    pipe_ended,
};

const char* to_string(receive_end end);
const char* to_string(send_end end);

// Ways the client may misbehave, to see what the host does.
struct receive_faults {
    bool refuse_open = false;                // answer a good header with CAN
    std::map<unsigned, unsigned> nak_good;   // answer good data frame n with NAK this often first
    std::optional<unsigned> cancel_data;     // answer good data frame n with CAN
};

struct send_faults {
    std::map<unsigned, unsigned> corrupt;    // data frame n goes out with a bad sum this often first
    std::optional<std::string> end_text;     // instead of the real size
    std::string stray_before_frames;         // written before every data and end frame
};

struct received_file {
    receive_end end = receive_end::pipe_ended;
    std::string name;  // header payload up to its first zero
    std::string data;
    unsigned good_frames = 0;
};

struct sent_file {
    send_end end = send_end::pipe_ended;
    std::string name;
    unsigned frames_written = 0;  // data frames written, resends included
};

class test_client {
public:
    // Connects to the socket at `path`; throws std::runtime_error with the
    // errno text when that fails. A queue found full (the host is taking
    // another client just then) is looked at again a few times first, as
    // the clients do. `error` receives errno of a single connect when not
    // null, and then failure does not throw (the client is left closed).
    explicit test_client(const std::string& path, int* error = nullptr);
    ~test_client();
    test_client(const test_client&) = delete;
    test_client& operator=(const test_client&) = delete;

    bool connected() const { return fd_ >= 0; }
    void close();

    // One byte, or nothing when the stream ended or stayed silent.
    std::optional<uint8_t> read_byte(milliseconds timeout = std::chrono::seconds(10));
    std::string read_exact(size_t count, milliseconds timeout = std::chrono::seconds(10));
    std::string read_until(std::string_view marker, milliseconds timeout = std::chrono::seconds(10));
    std::string read_to_end(milliseconds timeout = std::chrono::seconds(10));
    void write(std::string_view bytes);

    bool ended() const { return ended_; }        // the host closed its end
    int end_error() const { return end_error_; } // errno when it ended with an error (ECONNRESET)
    const std::string& seen() const { return seen_; }  // every byte read so far

    // Reads host bytes until 0xFF `command`; returns the bytes before it.
    std::string await_command(uint8_t command);
    // The document's client: receive a file into memory, or send one.
    received_file receive_file(const receive_faults& faults = {});
    // `content` empty means that no file of the header's name exists.
    sent_file send_file(const std::optional<std::string>& content, const send_faults& faults = {});

private:
    struct stream_ended {};
    char next();  // one byte, throws stream_ended
    std::string read_frame_rest(bool& good);

    int fd_ = -1;
    bool ended_ = false;
    int end_error_ = 0;
    std::string seen_;
};

}  // namespace host_test
