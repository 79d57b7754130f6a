// Where a local pipe lives: a Unix-domain socket at $TMPDIR/CoreFxPipe_<name>;
// and where smbd hands over a pipe opened on its IPC$ share.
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

// The socket smbd connects to for the pipe `name`: <folder>/np/<name in
// lower case>, `folder` being smbd's ncalrpc dir.
std::string samba_socket_path(std::string_view folder, std::string_view name);

// Why smbd never hands a client the pipe `name`, or nullptr when it may: it
// refuses names with '/' or "..", and lowers letters outside ASCII by its
// own tables, which the host does not copy.
const char* samba_name_problem(std::string_view name);

}  // namespace tarvik_host
