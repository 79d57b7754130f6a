// The type-ahead buffer, with the probe under a real pseudo-terminal: what
// is typed while the program takes no keys is kept, up to 16 MiB, and comes
// out whole and in order; past that the rest is dropped, the terminal's bell
// rings once for the overflow, and the end of the process tells exactly how
// many typed bytes were lost.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "bytes.h"
#include "platform_fixtures.h"
#include "program_run.h"

namespace platform_test {
namespace {

using test_support::numbered_lines;
using test_support::program_options;
using test_support::program_run;

constexpr std::size_t TYPE_AHEAD_BOUND = 16 * 1024 * 1024;
constexpr auto LONG_LIMIT = 60s;  // only catches a hang

// The probe's characters as it sends them, until it has sent `enough`, or
// the end, or nothing for the wait limit.
std::string read_keys(int connection, std::size_t enough)
{
    std::string got;
    char chunk[65536];
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (got.size() < enough && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {connection, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1)
            continue;
        ssize_t n = ::read(connection, chunk, sizeof chunk);
        if (n <= 0)
            break;
        got.append(chunk, static_cast<std::size_t>(n));
        deadline = std::chrono::steady_clock::now() + wait_limit;
    }
    return got;
}

std::size_t common_prefix(const std::string& a, const std::string& b)
{
    std::size_t shorter = std::min(a.size(), b.size());
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + shorter, b.begin()).first - a.begin());
}

struct fill_case {
    const char* what;
    std::size_t typed;
    bool overflows;
};

TEST(type_ahead, keeps_what_is_typed_to_its_bound_and_counts_what_it_loses_past_it)
{
    const fill_case cases[] = {
        {"a paste that needs the buffer to grow", 5 * 1024 * 1024 + 123, false},
        {"a paste past the bound", TYPE_AHEAD_BOUND + 2 * 1024 * 1024, true},
    };
    for (const fill_case& c : cases) {
        SCOPED_TRACE(c.what);
        scratch_folder folder;
        pipe_host host(socket_path(folder.path(), "typed"));
        program_options options;
        options.arguments = {"\\\\.\\PIPE\\typed"};
        program_run probe(TYPE_AHEAD_PROBE, options);
        int connection = host.accept();
        ASSERT_GE(connection, 0);
        ASSERT_TRUE(probe.wait_for_output("connected\r\n"));

        // The probe waits on the pipe, taking no keys, while all is typed.
        std::string text = numbered_lines(c.typed);
        ASSERT_EQ(probe.type_as_taken(text, LONG_LIMIT), text.size()) << "the terminal stopped taking keys";
        if (c.overflows) {
            ASSERT_TRUE(probe.wait_for_terminal("\a")) << "no bell";
        }
        ASSERT_TRUE(write_all(connection, "g"));
        // Once it has taken a good part there is room again: the last key,
        // typed then, is kept.
        std::string got = read_keys(connection, 1024 * 1024);
        probe.type("!");
        got += read_keys(connection, SIZE_MAX);
        ::close(connection);
        EXPECT_EQ(probe.wait_exit(), 0);
        ASSERT_FALSE(got.empty());
        ASSERT_EQ(got.back(), '!') << "the last key did not come last";
        got.pop_back();

        std::size_t kept_in_order = common_prefix(got, text);
        if (!c.overflows) {
            EXPECT_EQ(got.size(), text.size());
            EXPECT_EQ(kept_in_order, text.size()) << "the first difference";
            EXPECT_EQ(probe.output(), "connected\r\ndone\r\n");
            EXPECT_EQ(probe.terminal().find('\a'), std::string::npos) << "a bell for a paste that fits";
            continue;
        }
        // What fitted came first and in order; what came after was read
        // once there was room again.
        EXPECT_GE(kept_in_order, TYPE_AHEAD_BOUND);
        EXPECT_LT(got.size(), text.size());
        EXPECT_EQ(probe.output(), "connected\r\ndone\r\nType-ahead full: " + std::to_string(text.size() - got.size()) +
                                      " typed bytes were lost.\r\n");
        EXPECT_EQ(std::count(probe.terminal().begin(), probe.terminal().end(), '\a'), 1)
            << "the bell rings once for one overflow";
    }
}

}  // namespace
}  // namespace platform_test
