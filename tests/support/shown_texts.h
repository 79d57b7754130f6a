// What the real programs show, byte for byte, as the tests of the binaries
// expect it: the banner each starts with, the lines around a connection, and
// the refusal of a file name from the host.
#pragma once

#include <string>

namespace test_support {

inline const std::string TARVIK_BANNER =
    "\r\nTARVIK version 1.01C\r\n"
    "Terminal client for named-pipe hosts, single-task edition\r\n\r\n";
inline const std::string TARVIK2_BANNER =
    "\r\nTARVIK2 version 1.00C\r\n"
    "Terminal client for named-pipe hosts, two-thread edition\r\n\r\n";
inline const std::string PIPE_CONNECTED = "Pipe Connected!\r\n";
inline const std::string BROKEN_PIPE = "Broken Pipe!\r\n";

// A name from the host that leads out of the client's folder.
inline std::string refusal(const std::string& name)
{
    return "\r\n<< File name \"" + name + "\" is outside the current folder: refused >>\r\n\r\n";
}

}  // namespace test_support
