// Shared fixture of the tests under wine: the Windows programs of the
// cross-build (build/windows/bin), run by wine in a prefix of the build's
// own, against the reference host in a thread of this process.
//
// Wine's named pipes are its own, so the host is joined to them by a
// Windows program, pipe_bridge.exe: it creates the pipe's instances and
// connects each client to the host over loopback TCP (wine_side/). The
// client opens a real Windows named pipe, with its instances, busy state and
// result codes, and the host keeps all its fault hooks.
//
//   TEST_F(my_wine_test, shows_host_text)
//   {
//       start_host([](tarvik_host::host_session& host) { host.write("hello"); });
//       auto client = run_exe("tarvik.exe", {pipe_argument()});
//       EXPECT_TRUE(client->wait_for_output("hello"));
//       EXPECT_EQ(client->wait_exit(), 0);
//   }
//
// The client runs as under program_fixture: its standard output a pipe read
// byte for byte, its console a pseudo-terminal that keys are typed into
// (wine's console reads it and delivers key events). Every test is skipped,
// with the reason, when wine or the cross-build is missing.
#pragma once

#include "program_fixture.h"

#include "host/unique_fd.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wine_tests {

using program_tests::wait_limit;

// How the bridge ends a connection that the host ended: by closing the
// instance (the client reads 109) or by disconnecting it (233).
enum class bridge_end { close, disconnect };

class wine_fixture : public program_tests::program_fixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Serves pipe_name() with `instances` instances and runs `script` on the
    // first client in a thread; the connection closes when it returns.
    void start_host(program_tests::host_script script, int instances = 1, bridge_end end = bridge_end::close);
    bool wait_host(std::chrono::milliseconds timeout = wait_limit);
    // Ends the host and its bridge, so that start_host may serve the pipe
    // again.
    void end_host();

    // Runs a program of build/windows/bin ("tarvik.exe") under wine in
    // folder(), like program_fixture::run.
    std::unique_ptr<test_support::program_run> run_exe(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       test_support::program_options options = {});

    // What `program` shows for the host's bytes `from_host`, the host then
    // closing; the program must end with status 0.
    std::string output_for(const std::string& program, const std::string& from_host);

private:
    void stop_bridge();

    tarvik_host::unique_fd listener_;
    pid_t bridge_ = -1;
    int bridge_input_ = -1;
    std::thread host_thread_;
    std::atomic<bool> accepted_{false};
    std::unique_ptr<program_tests::event> host_done_ = std::make_unique<program_tests::event>();
};

}  // namespace wine_tests
