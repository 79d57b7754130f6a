// What the real programs show, byte for byte, as the tests of the binaries
// expect it: the banner each starts with and the lines around a connection.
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

}  // namespace test_support
