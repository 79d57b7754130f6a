// How long a test waits for anything before it calls it a hang: never
// reached when things work, even on a loaded machine or under a sanitizer,
// and short enough that a fault fails the test instead of stalling the run.
// Tests measure no speed with it; benchmarks do that.
#pragma once

#include <chrono>

namespace test_support {

inline constexpr std::chrono::milliseconds wait_limit{20000};

}  // namespace test_support
