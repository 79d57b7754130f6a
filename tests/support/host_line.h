// A pseudo-terminal standing in for a serial line to a host: the test holds
// its master, the host's end, and gives its device to the client as the
// pipe. Its settings are the kernel's defaults; the test never sets them.
// What the client sends arrives here, and what is written here reaches the
// client, through the line's settings as the client left them.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>

#include "wait_limit.h"

namespace test_support {

class host_line {
public:
    host_line();
    ~host_line();
    host_line(const host_line&) = delete;
    host_line& operator=(const host_line&) = delete;

    const std::string& device() const { return device_; }
    int master() const { return master_; }
    // The line's settings now (those of the client's end).
    termios settings() const;

    bool write(const std::string& bytes);
    // Exactly count bytes, or fewer when the time is up or the line ends.
    std::string read_exact(std::size_t count, std::chrono::milliseconds timeout = wait_limit);
    // Closes the host's end: the client's end hangs up.
    void hang_up();

private:
    int master_ = -1;
    std::string device_;
};

// Whether two settings are the same, the speeds included.
bool same_line_settings(const termios& a, const termios& b);

}  // namespace test_support
