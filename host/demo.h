// The demo host: what one client sees in `tarvik-host demo`.
#pragma once

#include "host/host_session.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvik_host {

struct demo_settings {
    std::filesystem::path upload_folder;           // where uploads are stored
    std::chrono::milliseconds key_timeout{600000}; // an idle client is sent away after this
    std::chrono::milliseconds answer_timeout{20000};
};

// The demo file the download entry sends.
std::string demo_file_text();

// Serves one client until it quits, leaves, or stays idle too long; closes
// the connection at the end. `log` receives one line per event.
void serve_demo(host_session& session, const demo_settings& settings, void (*log)(const std::string&));

// A safe file name for an upload: the last component of the client's name,
// unusual characters replaced, never hidden, and not yet taken in `folder`.
std::filesystem::path upload_target(const std::filesystem::path& folder, const std::string& client_name);

}  // namespace tarvik_host
