// Sending a file to the client (host command 0xFF 0x02: the client receives).
#pragma once

#include "host/host_session.h"
#include "host/transfer_report.h"

#include <istream>
#include <optional>
#include <string>
#include <vector>

namespace tarvik_host {

struct push_options : transfer_options {
    std::string name;         // header payload, sent as given (any bytes)
    std::string data;         // the file's contents
    // The contents read from here one frame at a time instead, so that the
    // host holds one frame whatever the file's size; the end frame gives
    // the number of bytes read. A read that fails ends the transfer with CAN.
    std::istream* stream = nullptr;
    size_t frame_size = 256;  // payload bytes per data frame, 1 to 65535
    // Data frame payloads to send instead of cutting `data` into frames.
    std::optional<std::vector<std::string>> pieces;
    // End frame payload instead of the decimal size of the data.
    std::optional<std::string> end_text;
};

// 0xFF 0x02, await ENQ, header, data frames, end frame; each frame is sent
// again on NAK and the exchange stops at CAN. Ends `acked` when the client
// acknowledged the end frame.
transfer_report push_file(host_session& session, const push_options& options);

}  // namespace tarvik_host
