// Shared fixture of the program tests: a real binary under a pseudo-terminal
// against the reference host running in a thread of the test process.
//
// How to use it:
//
//   class my_test : public program_tests::program_fixture {};
//
//   TEST_F(my_test, shows_host_text)
//   {
//       start_host([](tarvik_host::host_session& host) {
//           host.write("hello");
//           host.read_to_end(program_tests::wait_limit);  // until the client ends
//       });
//       auto client = run(TARVIK_BINARY, {pipe_argument()});
//       EXPECT_TRUE(client->wait_for_output("hello"));
//       client->send_signal(SIGTERM);
//       EXPECT_EQ(client->wait_exit(), 0);
//       EXPECT_TRUE(wait_host());
//   }
//
// Every test gets a fresh folder that is both the process's TMPDIR (so the
// pipe's socket lives there) and the working directory (of the test and of
// the binary, so transferred files land there), and a pipe name of its own.
// The host listens from start_host() on; its thread accepts one client
// (within wait_limit) and runs the script on it; the connection is closed
// when the script returns. Expectations in the script are fine (GoogleTest's
// EXPECT_* may be used from any thread). At the end of the test the server
// stops, the thread is joined and the folder removed.
#pragma once

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "event.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "wait_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace program_tests {

using test_support::event;
using test_support::wait_limit;

using host_script = std::function<void(tarvik_host::host_session&)>;

// A live host with every instance in use, as hosts show it: a socket bound
// and listening at path but stopped with shutdown(SHUT_RD), so that a
// connect is refused while the socket stays bound. (A host that is gone
// leaves at most a socket file that nobody listens on.)
class busy_listener {
public:
    explicit busy_listener(const std::string& path);
    ~busy_listener();
    busy_listener(const busy_listener&) = delete;
    busy_listener& operator=(const busy_listener&) = delete;
    // Connections that reached the listener: none, while it is stopped.
    int pending() const;

private:
    int fd_ = -1;
};

class program_fixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string folder() const { return folder_.path().string(); }  // absolute, no trailing slash
    const std::string& pipe_name() const { return pipe_name_; }     // the bare name, after \PIPE\ .
    std::string pipe_argument() const;                              // "\\.\PIPE\<name>"
    std::string socket_path() const;                                // where the pipe's socket lives
    std::string path_of(const std::string& file) const { return folder_ / file; }

    // Starts listening for pipe_name() now and runs `script` on the first
    // client in a thread. At most one host per test.
    void start_host(host_script script, int instances = 1);
    tarvik_host::pipe_server& server() { return *server_; }  // after start_host
    // Waits for the script to return; false when it has not within `timeout`
    // (or no client came within wait_limit).
    bool wait_host(std::chrono::milliseconds timeout = wait_limit);
    bool host_accepted() const { return accepted_; }

    // Starts `binary` (TARVIK_BINARY, TARVIK2_BINARY) in folder() with the
    // test's TMPDIR. `options.arguments` is replaced by `arguments`.
    std::unique_ptr<test_support::program_run> run(const std::string& binary,
                                                   const std::vector<std::string>& arguments,
                                                   test_support::program_options options = {});

    // Whole-file helpers, relative to folder() unless absolute.
    void write_file(const std::string& file, const std::string& bytes) const;
    std::string read_file(const std::string& file) const;
    bool file_exists(const std::string& file) const;

private:
    std::string resolve(const std::string& file) const;

    test_support::scratch_folder folder_;
    std::string pipe_name_;
    std::unique_ptr<tarvik_host::pipe_server> server_;
    std::thread host_thread_;
    std::atomic<bool> accepted_{false};
    event host_done_;
};

}  // namespace program_tests
