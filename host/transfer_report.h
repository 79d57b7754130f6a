// What a host-side transfer was told to do and what came of it.
#pragma once

#include "host/host_session.h"
#include "host/transcript.h"
#include "host/xfer_frames.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tarvik_host {

// A frame sent in place of the one the exchange would send. Fields left
// empty keep the normal frame's value; the checksum defaults to the sum of
// the payload actually sent.
struct frame_override {
    std::optional<uint8_t> type;
    std::optional<uint16_t> length;
    std::optional<std::string> payload;
    std::optional<uint8_t> checksum;
};

// Limits and faults that both directions share.
struct transfer_options {
    // Every wait for a byte from the client ends after this.
    std::chrono::milliseconds answer_timeout{20000};
    // NAKs one frame may get (push) or be given (pull) before the host writes
    // CAN and gives up.
    unsigned max_naks = 20;
    // Bytes that are neither an answer nor a frame start, per wait, before
    // the host gives up.
    size_t max_stray = 65536;
    // Write the host command (0xFF 0x02 or 0xFF 0x03) first.
    bool send_command = true;

    // Faults, by the place they happen at (see frame_id).
    std::map<frame_id, unsigned> corrupt;           // the first n sends carry a wrong checksum
    std::map<frame_id, frame_override> replace;     // the first send is this frame instead
    std::map<frame_id, std::string> garbage_before; // written once, right before that point
    std::optional<frame_id> cancel_at;              // CAN written at that point instead
    // End the connection after this many bytes that the host writes in the
    // exchange, 0xFF and the command byte included.
    std::optional<uint64_t> end_after;
    end_mode end_how = end_mode::close;
};

enum class transfer_end {
    acked,             // the last frame got ACK: the transfer is complete
    client_cancelled,  // the client wrote CAN
    host_cancelled,    // the host wrote CAN where it was told to
    size_mismatch,     // pull: the client's end frame disagreed with its data; CAN written
    too_many_naks,     // the host gave up on NAKs or bad frames; CAN written
    too_large,         // pull: the data went past the host's limit; CAN written
    file_failed,       // the host could not read or store its file; CAN written
    too_much_noise,    // the client sent too many stray bytes in one wait
    timed_out,         // the client did not answer in time
    client_closed,     // the connection ended from the client's side
    host_cut,          // the host ended the connection where it was told to
    failed,            // a socket error
};

const char* to_string(transfer_end end);

struct transfer_report {
    transfer_end end = transfer_end::failed;
    frame_id at = enq_point;              // what was being sent or awaited when it ended
    // NAKs per frame: the client's for frames the host sent, the host's for
    // frames the client sent.
    std::map<frame_id, unsigned> naks;
    unsigned data_frames = 0;             // data frames acknowledged
    uint64_t data_bytes = 0;              // their payload bytes
    size_t stray_bytes = 0;               // client bytes that were neither an answer nor a frame
    transcript log;                       // the exchange, byte for byte

    unsigned nak_count() const;
    std::string host_bytes() const { return log.sent(); }
    std::string client_bytes() const { return log.received(); }
};

struct pull_report : transfer_report {
    std::string data;                    // payloads of the data frames the host accepted (none stored elsewhere)
    std::optional<std::string> end_text; // payload of the client's last good end frame
    unsigned bad_frames = 0;             // frames whose checksum did not match
};

// Whether the client's screen was left on the progress line of the
// transfer ("Bytes Received: N" or "Bytes Sent: N", which ends in CR and no
// line end), so that what the host writes next would overwrite it. For a
// push (the client received) and a pull (the client sent).
bool push_left_progress_line(const transfer_report& report);
bool pull_left_progress_line(const pull_report& report);

// A short account for people and failure messages, transcript included.
std::string describe(const transfer_report& report);

}  // namespace tarvik_host
