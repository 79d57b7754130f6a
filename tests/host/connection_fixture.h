// A host session and a test client connected to each other over a real
// pipe socket in a folder of the test's own.
#pragma once

#include "host/pipe_server.h"

#include "scratch_folder.h"
#include "test_client.h"
#include "wait_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

namespace host_test {

class connection_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = std::make_unique<tarvik_host::pipe_server>(pipe_name);
        connect_again();
    }

    // A new client and session in place of the old ones.
    void connect_again()
    {
        session.reset();
        client.reset();
        client = std::make_unique<test_client>(folder.socket(pipe_name));
        auto accepted = server->accept(test_support::wait_limit);
        ASSERT_TRUE(accepted);
        session = std::make_unique<tarvik_host::host_session>(std::move(*accepted));
    }

    // Runs the client's part in a thread of its own while the host's part
    // runs here. The client's reads are bounded, so its thread ends; the
    // wait for it outlasts them, so that the client's own failure shows.
    template <typename Client>
    auto run_client(Client part)
    {
        return std::async(std::launch::async, std::move(part));
    }

    template <typename T>
    static T result_of(std::future<T>& part)
    {
        if (part.wait_for(2 * test_support::wait_limit) != std::future_status::ready)
            throw std::runtime_error("the client part did not end");
        return part.get();
    }

    const std::string pipe_name = "xfer";
    test_support::scratch_folder folder;
    std::unique_ptr<tarvik_host::pipe_server> server;
    std::unique_ptr<test_client> client;
    std::unique_ptr<tarvik_host::host_session> session;
};

}  // namespace host_test
