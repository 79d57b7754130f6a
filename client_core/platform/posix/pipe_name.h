// Names of the form \\SERVER\PIPE\name, with '/' accepted for each
// backslash of the prefix and PIPE in any case.
#pragma once

#include <string_view>

struct pipe_name {
    std::string_view server;
    std::string_view name;  // everything after the prefix, byte for byte
};

// False when the text is not of the pipe form (it is then a file path).
bool parse_pipe_name(std::string_view text, pipe_name* parsed);

// ".", "localhost" or this machine's host name, in any case.
bool is_local_server(std::string_view server);
