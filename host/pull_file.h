// Fetching a file from the client (host command 0xFF 0x03: the client sends).
#pragma once

#include "host/host_session.h"
#include "host/xfer_report.h"

#include <map>
#include <string>

namespace tarvik_host {

struct pull_options : xfer_options {
    std::string name;  // header payload: the client's file, sent as given
    // Good frames to answer with NAK this many times before the real answer
    // (data frames by number, or end_frame).
    std::map<frame_id, unsigned> nak;
};

// 0xFF 0x03, ENQ, header; then the client's data frames, each answered ACK
// (NAK when its checksum is wrong), and its end frame, answered ACK when the
// size it gives is the number of bytes received, else CAN.
pull_report pull_file(host_session& session, const pull_options& options);

}  // namespace tarvik_host
