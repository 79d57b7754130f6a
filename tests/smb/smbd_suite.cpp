#include "smbd_suite.h"

#include <iostream>

namespace smb_tests {

std::unique_ptr<smb_server> smbd_suite::server_;
std::string smbd_suite::why_not_;

void smbd_suite::SetUpTestSuite()
{
    why_not_.clear();
    if (!smbd_unavailable().empty())
        return;
    server_ = std::make_unique<smb_server>();
    try {
        server_->start();
    } catch (const std::exception& error) {
        why_not_ = error.what();
    }
}

void smbd_suite::TearDownTestSuite()
{
    server_.reset();
}

void smbd_suite::SetUp()
{
    if (std::string why = smbd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    if (!why_not_.empty())
        GTEST_SKIP() << why_not_;
}

void smbd_suite::TearDown()
{
    if (HasFailure() && server_)
        std::cerr << "smbd log:\n" << server_->log().substr(0, 20000);
}

}  // namespace smb_tests
