// Fetching a file from the client (host command 0xFF 0x03: the client sends).
#pragma once

#include "host/host_session.h"
#include "host/transfer_report.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik_host {

struct pull_options : transfer_options {
    std::string name;  // header payload: the client's file, sent as given
    // Good frames to answer with NAK this many times before the real answer
    // (data frames by number, or end_frame).
    std::map<frame_id, unsigned> nak;
    // Where the data go as they arrive, one payload at a time, instead of
    // into the report: the host then holds one frame, whatever the file's
    // size. False (the data could not be stored) ends the transfer with CAN.
    std::function<bool(std::string_view)> store;
    // The most data bytes taken: the data frame that would go past it is
    // answered with CAN.
    std::optional<uint64_t> max_bytes;
};

// 0xFF 0x03, ENQ, header; then the client's data frames, each answered ACK
// (NAK when its checksum is wrong; CAN past max_bytes or when store fails),
// and its end frame, answered ACK when the size it gives is the number of
// bytes received, else CAN.
pull_report pull_file(host_session& session, const pull_options& options);

}  // namespace tarvik_host
