// A command on a terminal of its own: whether it waits to read its terminal,
// as the host looks at it before it asks the client for a key.
#include "host/command_pty.h"

#include "wait_limit.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tarvik_host;
using test_support::wait_limit;

namespace {

// Asks until `condition` holds or the wait limit passes.
template <typename condition_type>
bool comes_true(condition_type condition)
{
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

// The key reaches the command's read a moment after it is written to the
// terminal; the command must not be seen still waiting for it then.
TEST(command_terminal, a_key_just_written_is_not_still_waited_for)
{
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        command_start how;
        how.arguments = {"/bin/sh", "-c", "stty raw -echo; dd bs=1 count=1 2>/dev/null >/dev/null; exec sleep 30"};
        std::string error;
        auto command = command_process::start(how, error);
        ASSERT_TRUE(command) << error;
        ASSERT_TRUE(comes_true([&] { return command->reads_terminal(); })) << "the command never read";
        ASSERT_EQ(::write(command->terminal(), "k", 1), 1);
        EXPECT_FALSE(command->reads_terminal()) << "seen waiting for the key it was just given";
        EXPECT_TRUE(comes_true([&] { return command->session_idle() && !command->reads_terminal(); }));
    }
}
