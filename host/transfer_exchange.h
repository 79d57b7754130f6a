// The steps both transfer directions are made of: writing with faults
// applied, waiting for chosen bytes, and recording how the exchange ended.
// Used by push_file and pull_file only.
#pragma once

#include "host/host_session.h"
#include "host/transfer_report.h"

#include <initializer_list>
#include <set>

namespace tarvik_host::detail {

class exchange {
public:
    exchange(host_session& session, const transfer_options& options, transfer_report& report);

    bool ended() const { return ended_; }
    void end(transfer_end how, frame_id at);

    // Each returns false once the exchange has ended.
    bool put(std::string_view bytes, frame_id at);
    bool put_byte(uint8_t byte, frame_id at);
    // The garbage configured before `at`, the first time only.
    bool put_garbage(frame_id at);
    // A frame, its faults applied according to how often it was sent before.
    bool put_frame(frame_id id, uint8_t type, std::string_view payload);
    // When the options cancel at `at`: writes CAN, ends the exchange, true.
    bool cancels_at(frame_id at);
    // Sends one frame (after the garbage and the cancel configured there)
    // until the client answers ACK: true; false once the exchange ended,
    // on CAN or past the NAKs allowed.
    bool deliver(frame_id id, uint8_t type, std::string_view payload);

    // Reads until one of `wanted` comes; other bytes count as stray.
    std::optional<uint8_t> await(std::initializer_list<uint8_t> wanted, frame_id at);
    std::optional<std::string> read(size_t count, frame_id at);

    // Records the transcript and clears a cut that did not happen.
    void finish();

private:
    void end_for(io_status status, frame_id at);

    host_session& session_;
    const transfer_options& options_;
    transfer_report& report_;
    transcript::mark start_;
    // How often the frame being sent went out already. A frame is sent
    // again only right after itself, so one count is enough, and memory
    // does not grow with the number of frames.
    frame_id sending_ = enq_point;
    unsigned sends_ = 0;
    std::set<frame_id> garbage_done_;
    bool ended_ = false;
};

}  // namespace tarvik_host::detail
