// What the platform tests share besides the scratch folder: a listening
// socket that plays the host's end of a pipe, and bounded reads and writes
// on it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "open_pipe.h"
#include "platform/os2_calls.h"
#include "scratch_folder.h"
#include "wait_limit.h"

namespace platform_test {

using namespace std::chrono_literals;

// The test support as the platform tests know it.
using test_support::open_pipe;
using test_support::scratch_folder;
using test_support::socket_path;
using test_support::wait_limit;

// The host's end: a listening Unix-domain socket.
class pipe_host {
public:
    explicit pipe_host(const std::string& path, int backlog = 8);
    ~pipe_host();
    pipe_host(const pipe_host&) = delete;
    pipe_host& operator=(const pipe_host&) = delete;

    // The connection of the next client, or -1 when none comes in time.
    int accept(std::chrono::milliseconds timeout = wait_limit);
    int listener() const { return listener_; }

private:
    int listener_ = -1;
};

// Reads exactly count bytes; false on end, error or timeout.
bool read_exactly(int fd, void* buffer, std::size_t count, std::chrono::milliseconds timeout = wait_limit);
// Reads until the end of the stream; false on error or timeout.
bool read_to_end(int fd, std::string* bytes, std::chrono::milliseconds timeout = wait_limit);
bool write_all(int fd, const void* buffer, std::size_t count);
bool write_all(int fd, const std::string& bytes);

// For each test, a pipe this process opened as the programs open one, and
// the host's end of its connection. What the test leaves open is closed at
// its end; a test that closes either itself sets it to 0 or -1.
class connected_pipe : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Exactly `count` bytes read at the host's end; a failure when they do
    // not come.
    std::string host_reads(std::size_t count);

    scratch_folder folder;
    pipe_host host{socket_path(folder.path(), "connected")};
    HFILE pipe = 0;
    int host_end = -1;
};

// A child process that has ended (or was stopped after a generous time).
struct finished {
    bool exited = false;  // normally, not by a signal
    int status = -1;
    std::string output;
};

// Runs program in a session of its own, standard input /dev/null, and
// collects its standard output until it ends. With output_closed, nobody
// reads its standard output.
finished run_in_session(const std::string& program, const std::vector<std::string>& arguments,
                        bool output_closed = false);
// The same with standard output into a new file at output_file; its
// contents are the output.
finished run_in_session_to_file(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& output_file);

}  // namespace platform_test
