// A flag one thread sets and others wait for: a host script and the test
// body, or the two ends of a connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "wait_limit.h"

namespace test_support {

class event {
public:
    void set();
    void clear();
    // True once the flag is set; false when the time ran out first.
    bool wait(std::chrono::milliseconds timeout = wait_limit);

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool set_ = false;
};

}  // namespace test_support
