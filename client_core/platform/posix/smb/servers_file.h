// The user's choice of transport per server: $XDG_CONFIG_HOME/tarvik/servers
// (~/.config/tarvik/servers when XDG_CONFIG_HOME is unset or empty), one
// server per line:
//   SERVER smb [PORT] [user=NAME] [domain=NAME] [credentials=FILE]
//   SERVER ssh
// Blank lines and lines starting with '#' are passed over; SERVER is
// compared ignoring the case of ASCII letters; the first line for a server
// counts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct server_choice {
    enum class transport { unnamed, smb, ssh };
    transport how = transport::unnamed;
    std::uint16_t port = 445;
    std::string user;
    std::string domain;
    std::string credentials;  // a path as written
    int line = 0;             // where it was found
};

// The servers file's path; empty when neither XDG_CONFIG_HOME nor HOME is
// set.
std::string servers_file_path();

// The line for `server` in `text`, in *choice (how stays `unnamed` when
// there is none). False, with *problem, when that line is malformed.
bool find_server_choice(std::string_view text, std::string_view server, server_choice* choice,
                        std::string* problem);

// The same from the servers file; a missing file names no server.
bool read_server_choice(std::string_view server, server_choice* choice, std::string* problem);
