// Where a local pipe lives: a Unix-domain socket at $TMPDIR/CoreFxPipe_<name>.
#pragma once

#include <string>
#include <string_view>

namespace tarvik_host {

// The socket path of the local pipe `name` (the part after \PIPE\, byte for
// byte). TMPDIR unset or empty means /tmp.
std::string pipe_socket_path(std::string_view name);

// Accepts a bare name ("bbs") or a full local pipe name ("\\.\PIPE\bbs",
// "//./pipe/bbs") and returns the bare name. A full name for another server
// gives an empty string.
std::string pipe_name_from_argument(std::string_view argument);

}  // namespace tarvik_host
