// The TCP side of an SMB connection: connecting to a server's port within
// a bound, and frames (a 4-byte length, then the message) in and out of a
// non-blocking socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "wire_bytes.h"

namespace smb {

using deadline = std::chrono::steady_clock::time_point;

// A connected, non-blocking TCP socket to `server` at `port`, tried at each
// of its addresses until `limit` has passed; -1 and *why when none answers
// (why names the cause: a name that does not resolve, a refusal, no answer).
int connect_to_server(const std::string& server, std::uint16_t port, std::chrono::milliseconds limit,
                      std::string* why);

// Frames put together from what a stream brings.
class frame_reader {
public:
    enum class state { more, ended, failed };

    // Reads what the socket holds now, without waiting: `more` (bytes came,
    // or none were there yet), `ended` at the end of the stream, `failed`.
    state read_from(int fd);
    // Takes the next whole frame; false when none is complete. A frame too
    // large to be one of ours, or with a type byte other than 0, sets
    // *malformed.
    bool next(bytes* frame, bool* malformed);

private:
    bytes buffer_;  // bytes not yet taken lie in [start_, end_)
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// Sends all of `frame` (which holds its length in front) before `until`.
bool send_frame(int fd, byte_view frame, deadline until);

// Waits for the next frame until `until`; false with *why when the stream
// ends, fails or brings something that is not a frame.
bool receive_frame(int fd, frame_reader& reader, bytes* frame, deadline until, std::string* why);

}  // namespace smb
