// `tarvik-host serve`: each client gets a command of its own, run on a
// pseudo-terminal; what the command writes goes to the client and what the
// client types goes to the command. The command asks for file transfers by
// writing request lines (host/serve_request.h) to descriptor 3.
#pragma once

#include "host/host_session.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvik_host {

// What reaches the command of the clients' cursor and editing keys.
enum class cursor_keys {
    ansi,   // the sequences a terminal sends for them (host/cursor_keys.h)
    bytes,  // the control bytes the clients send
};

inline constexpr const char* default_term = "xterm-256color";

// Terminal types whose line drawing is code-page bytes (ansi, as ANSI.SYS
// draws); a command run with one gets code_page_locale, one byte a
// character, unless the host runs in a single-byte locale already.
inline bool draws_with_code_page(const std::string& term) { return term == "ansi"; }
inline constexpr const char* code_page_locale = "C";
inline constexpr uint64_t default_max_pull = uint64_t(1) << 30;  // 1 GiB

struct serve_settings {
    std::vector<std::string> command;  // the program and its arguments
    std::string pipe_name;             // told to the command in TARVIK_PIPE
    // Ask for a key (0xFF 0x01) whenever the command's output has paused
    // for `key_pause` and no key is asked for yet: the single-task client
    // reads its keyboard only when asked. The two-thread client drops the
    // request.
    bool ask_for_keys = true;
    std::chrono::milliseconds key_pause{50};
    std::chrono::milliseconds answer_timeout{20000};  // each wait inside a transfer
    std::chrono::milliseconds write_timeout{600000};  // a client that reads nothing for this long is dropped
    std::string term = default_term;                  // the command's TERM
    unsigned short columns = 80;                      // the size of the command's terminal
    unsigned short rows = 24;
    cursor_keys keys = cursor_keys::ansi;
    uint64_t max_pull = default_max_pull;  // a pull that brings more is cancelled
    unsigned long open_files = 0;          // the command's soft limit of open files; 0: ours
};

// The name of the variable that holds the request descriptor's number.
inline constexpr const char* request_fd_variable = "TARVIK_REQUEST_FD";

// Runs the command for one client until the command ends or the client
// leaves, then ends both. `log` receives one line per event.
void serve_command(host_session& session, const serve_settings& settings, void (*log)(const std::string&));

// The command's output as it goes to the client: each 0xFF doubled, so that
// no byte the command writes starts a host command.
std::string escape_output(std::string_view bytes);

}  // namespace tarvik_host
