// A fixture whose cases share one private smbd: started before the first
// case of the suite and stopped after the last. A case skips, with the
// reason, where smbd cannot run here or did not start, and a failed case
// shows smbd's log.
//
//   class my_cases : public smb_tests::smbd_suite {};
//
//   TEST_F(my_cases, opens_a_pipe) { smbc_pipe client(server(), "name"); ... }
//
// A fixture of its own with a SetUp calls smbd_suite::SetUp() first and
// returns when IsSkipped().
#pragma once

#include "smb_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace smb_tests {

class smbd_suite : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    static smb_server& server() { return *server_; }

private:
    static std::unique_ptr<smb_server> server_;
    static std::string why_not_;  // why it did not start
};

}  // namespace smb_tests
