// Names of the form \\SERVER\PIPE\name, with '/' accepted for each
// backslash of the prefix and PIPE in any case.
#pragma once

#include <string>
#include <string_view>

struct pipe_name {
    std::string_view server;
    std::string_view name;  // everything after the prefix, byte for byte
};

// True when a and b are the same but for the case of ASCII letters.
bool same_ignoring_case(std::string_view a, std::string_view b);

// False when the text is not of the pipe form (it is then a file path).
bool parse_pipe_name(std::string_view text, pipe_name* parsed);

// ".", "localhost" or this machine's host name, in any case
// (local_server.cpp).
bool is_local_server(std::string_view server);

// Where a pipe's Unix-domain socket is: CoreFxPipe_<name> (the name byte
// for byte) in $TMPDIR on this machine (/tmp when TMPDIR is unset or empty),
// and in /tmp on another machine, whose TMPDIR is not known here.
std::string pipe_socket_path_in(std::string_view folder, std::string_view name);
std::string local_pipe_socket_path(std::string_view name);
std::string remote_pipe_socket_path(std::string_view name);
