// In-process transfers against the reference host: the host serves a pipe
// from a thread of the test, the client's routines run on this thread over
// the real platform layer, in a temporary folder that is also the working
// directory. Standard output goes to a file so that messages can be checked.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "console_capture.h"
#include "host/host_session.h"
#include "host/pipe_server.h"
#include "platform/os2_calls.h"

class transfer_test : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs host_side on the host's session in a thread while client_side
    // runs here with the open pipe handle.
    void run(const std::function<void(tarvik_host::host_session&)>& host_side,
             const std::function<void(HFILE pipe)>& client_side);

    // What the client showed since the last call.
    std::string shown() { return console_.shown(); }

    void write_file(const std::string& name, const std::string& bytes);
    std::optional<std::string> read_file(const std::string& name);
    std::string folder_;

private:
    std::string pipe_name_;
    test_support::console_capture console_;
};
