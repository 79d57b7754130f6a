// In-process transfers against the reference host: the host serves a pipe
// from a thread of the test, the client's routines run on the test's thread
// over the real platform layer.
//
// Receiving follows tarvik's renaming rule unless a test sets the other.
//
// Layout: a scratch folder is TMPDIR (the pipe's socket lives there) and
// holds the console capture and "work", the client's working folder. So
// anything the client writes outside "work" shows up in the base folder.
// Standard output goes to the capture, so the client's messages can be
// checked; a failing test shows the last of them.
//
// Each run() is one connection. When the client side returns, the pipe stays
// open until the host side has returned and the host has closed the
// connection, or until the host side asks for the close (client_returned):
// a pipe closed with bytes unread resets the connection, and the host would
// lose the client's last answer. If the client has not returned wait_limit
// after the host closed, the test process ends with a message: a hung
// client fails the test instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "console_capture.h"
#include "event.h"
#include "host/host_session.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "platform/os2_calls.h"
#include "scratch_folder.h"

namespace test_support {

class transfer_fixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    using host_side = std::function<void(tarvik_host::host_session&)>;
    using client_side = std::function<void(HFILE pipe)>;

    // One connection: host_side in a thread, client_side here with the open
    // pipe, which is closed after it returns (see above).
    void run(const host_side& host, const client_side& client);

    // One transfer on a connection of its own: push_file or pull_file on the
    // host, receive_file or send_file on the client, which first reads the
    // command bytes where the host sends them, as the relay would.
    tarvik_host::transfer_report push(const tarvik_host::push_options& options);
    tarvik_host::pull_report pull(const tarvik_host::pull_options& options);

    // For host_side: waits until client_side has returned, then has its
    // pipe closed; true once it is, false when the client has not returned
    // within `timeout`.
    bool client_returned(std::chrono::milliseconds timeout);
    // For client_side: whether the host had closed the connection by now.
    bool host_closed() const { return host_closed_.load(); }

    // What the client showed on the console since the last call.
    std::string shown() { return console_.shown(); }

    // Names in the working folder, and whatever appeared in the base folder
    // besides it and the console capture.
    std::set<std::string> work_entries() const;
    std::set<std::string> outside_entries() const;

    // A file in the working folder; writing makes the folders of its name.
    void write_work_file(const std::string& name, const std::string& bytes) const;
    std::optional<std::string> read_work_file(const std::string& name) const;

private:
    scratch_folder base_folder_;  // first: the two names below are made from it

protected:
    const std::string base_ = base_folder_.path().string();
    const std::string work_ = base_ + "/work";

private:
    console_capture console_;
    event client_returned_;  // client_side returned
    event close_wanted_;     // the host is done with the connection or asks for the close
    event pipe_closed_;      // client_side returned and the pipe is closed
    std::atomic<bool> host_closed_{false};
};

}  // namespace test_support
