// In-process transfers against the reference host, for the long and the
// hostile runs: the host serves a pipe from a thread, the client's routines
// run on the test's thread over the real platform layer.
//
// Layout: a fresh base folder is TMPDIR (the pipe's socket lives there) and
// holds the console capture and "work", the client's working directory. So
// anything the client writes outside "work" shows up in the base folder.
//
// Each run() is one connection. The host side runs first; when it returns the
// host closes the connection. If the client has not returned 20 s after
// that, the test process ends with a message: a hung client fails the test
// instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "bytes.h"
#include "console_capture.h"
#include "event.h"
#include "host/host_session.h"
#include "platform/os2_calls.h"
#include "wait_limit.h"

namespace reliability {

using test_support::wait_limit;

class in_process : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    using host_side = std::function<void(tarvik_host::host_session&)>;
    using client_side = std::function<void(HFILE pipe)>;

    // One connection: host_side in a thread, client_side here with the open
    // pipe, which is closed after it returns.
    void run(const host_side& host, const client_side& client);

    // For host_side: waits until client_side has returned and closed its
    // pipe (true), or the time is up.
    bool client_returned(std::chrono::milliseconds timeout) { return client_done_.wait(timeout); }
    // For client_side: whether the host had closed the connection by now.
    bool host_closed() const { return host_closed_.load(); }

    // What the client showed on the console since the last call.
    std::string shown() { return console_.shown(); }

    // Names in the working folder, and whatever appeared in the base folder
    // besides it and the console capture.
    std::set<std::string> work_entries() const;
    std::set<std::string> outside_entries() const;

    void write_work_file(const std::string& name, const std::string& bytes) const;
    std::optional<std::string> read_work_file(const std::string& name) const;

    std::string base_;
    std::string work_;

private:
    std::string pipe_name_;
    test_support::console_capture console_;
    test_support::event client_done_;
    std::atomic<bool> host_closed_{false};
};

using test_support::pattern_bytes;

}  // namespace reliability
