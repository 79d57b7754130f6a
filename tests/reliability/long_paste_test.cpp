// Long pastes into a host that takes them slowly. The client reads the
// terminal all the time (so that Ctrl-C always ends it) and keeps what the
// host has not taken yet: a paste arrives whole and in order, however long
// the host takes. Past the type-ahead's bound the rest is dropped, the
// terminal's bell rings once, and after the end a line tells how many
// typed bytes were lost.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "binaries.h"
#include "bytes.h"
#include "shown_texts.h"

namespace reliability {
namespace {

using tarvik_host::show_bytes;
using test_support::numbered_lines;
using tarvik_host::unique_fd;
using namespace std::chrono_literals;

constexpr std::size_t PASTE_SIZE = 1024 * 1024;
// What the client keeps for a host that does not read.
constexpr std::size_t TYPE_AHEAD_BOUND = 16 * 1024 * 1024;
// Limits that only catch a hang.
constexpr auto LONG_LIMIT = 60s;

// Reads what the client sends until `done` says so, the client closes, or
// nothing came for the wait limit; `pause` after each read of at most
// `piece` bytes makes a slow host.
std::string read_from_client(int connection, std::size_t piece, std::chrono::milliseconds pause,
                             const std::function<bool(const std::string&)>& done)
{
    std::string got;
    std::string chunk(piece, '\0');
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
        pollfd ready = {connection, POLLIN, 0};
        if (::poll(&ready, 1, 100) != 1)
            continue;
        ssize_t n = ::recv(connection, chunk.data(), chunk.size(), 0);
        if (n <= 0)
            break;
        got.append(chunk.data(), static_cast<std::size_t>(n));
        deadline = std::chrono::steady_clock::now() + wait_limit;
        if (pause.count() != 0)
            std::this_thread::sleep_for(pause);
    }
    return got;
}

bool send_all(int connection, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Bytes the client has sent that the host has not read.
std::size_t unread_at(int connection)
{
    int count = 0;
    ::ioctl(connection, FIONREAD, &count);
    return static_cast<std::size_t>(count);
}

std::size_t common_prefix(const std::string& a, const std::string& b)
{
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                    a.begin());
}

class long_paste : public binary_runs, public testing::WithParamInterface<const program*> {};

TEST_P(long_paste, arrives_whole_and_in_order_at_a_host_that_takes_it_slowly)
{
    const program& p = *GetParam();
    std::string folder = make_run_folder("run");
    std::string pipe = test_support::unique_pipe_name("paste");
    unique_fd listener = listen_at(test_support::socket_path(base_.path().string(), pipe));
    ASSERT_TRUE(listener);
    auto client = start(p, pipe, folder);
    unique_fd connection = accept_within(listener.get(), wait_limit);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client->wait_for_output(connected_text(p), wait_limit)) << show_bytes(client->output());

    // tarvik reads a key when it is asked for one: the host asks for every
    // byte of the paste, from a thread of its own, as fast as tarvik reads.
    std::thread asking;
    if (&p == &TARVIK) {
        asking = std::thread([fd = connection.get()] {
            std::string requests;
            for (std::size_t i = 0; i < PASTE_SIZE; ++i)
                requests += "\xff\x01";
            send_all(fd, requests);
        });
    }
    std::string text = numbered_lines(PASTE_SIZE);
    std::string got;
    std::thread host([&] {
        got = read_from_client(connection.get(), 4096, 1ms, [&](const std::string& so_far) {
            return so_far.size() >= text.size();
        });
    });
    EXPECT_EQ(client->type_as_taken(text, LONG_LIMIT / 2), text.size()) << "the terminal stopped taking keys";
    host.join();
    ::shutdown(connection.get(), SHUT_RDWR);
    if (asking.joinable())
        asking.join();

    EXPECT_EQ(got.size(), text.size());
    std::size_t same = common_prefix(got, text);
    EXPECT_EQ(same, text.size()) << "the first difference at byte " << same;
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_TRUE(client->terminal_restored());
    EXPECT_EQ(client->output().find("lost"), std::string::npos) << show_bytes(client->output());
    EXPECT_EQ(client->terminal().find('\a'), std::string::npos) << "the bell rang for a paste that fits";
}

INSTANTIATE_TEST_SUITE_P(clients, long_paste, testing::Values(&TARVIK, &TARVIK2),
                         [](const testing::TestParamInfo<const program*>& info) {
                             return std::string(info.param->name);
                         });

enum class ending { host_leaves, ctrl_c };

class past_the_bound : public binary_runs, public testing::WithParamInterface<ending> {};

TEST_P(past_the_bound, the_bell_rings_once_and_the_loss_is_told_after_the_end)
{
    std::string folder = make_run_folder("run");
    std::string pipe = test_support::unique_pipe_name("overflow");
    unique_fd listener = listen_at(test_support::socket_path(base_.path().string(), pipe));
    ASSERT_TRUE(listener);
    auto client = start(TARVIK2, pipe, folder);
    unique_fd connection = accept_within(listener.get(), wait_limit);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client->wait_for_output(connected_text(TARVIK2), wait_limit)) << show_bytes(client->output());

    // The host reads nothing.
    std::string text = numbered_lines(TYPE_AHEAD_BOUND + 2 * 1024 * 1024);
    ASSERT_EQ(client->type_as_taken(text, LONG_LIMIT), text.size()) << "the terminal stopped taking keys";
    ASSERT_TRUE(client->wait_for_terminal("\a", wait_limit)) << "no bell";
    client->type_as_taken("more typed while full", wait_limit);
    std::size_t sent = unread_at(connection.get());

    std::string end_message;
    if (GetParam() == ending::host_leaves) {
        connection.reset();
        end_message = test_support::BROKEN_PIPE;
    } else {
        client->type("\x03");
    }
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_FALSE(client->exited_by_signal());
    EXPECT_TRUE(client->terminal_restored());
    EXPECT_EQ(std::count(client->terminal().begin(), client->terminal().end(), '\a'), 1)
        << "the bell rings once for one overflow";

    // The line after the end: the bound and what the socket holds were kept,
    // and the few keys in the client's hands; what the terminal still held
    // at the end is neither kept nor lost. The exact count is the platform
    // test's (type_ahead_test).
    const std::string& shown = client->output();
    const std::string before = connected_text(TARVIK2) + end_message + "Type-ahead full: ";
    const std::string after = " typed bytes were lost.\r\n";
    ASSERT_EQ(shown.compare(0, before.size(), before), 0) << show_bytes(shown);
    ASSERT_GT(shown.size(), before.size() + after.size()) << show_bytes(shown);
    ASSERT_EQ(shown.compare(shown.size() - after.size(), after.size(), after), 0) << show_bytes(shown);
    std::string count = shown.substr(before.size(), shown.size() - before.size() - after.size());
    ASSERT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << show_bytes(shown);
    std::size_t lost = std::stoull(count);
    std::size_t typed = text.size() + std::string("more typed while full").size();
    EXPECT_LE(lost, typed - TYPE_AHEAD_BOUND - sent);
    EXPECT_GE(lost, typed - TYPE_AHEAD_BOUND - sent - 256 * 1024);
}

INSTANTIATE_TEST_SUITE_P(endings, past_the_bound, testing::Values(ending::host_leaves, ending::ctrl_c),
                         [](const testing::TestParamInfo<ending>& info) {
                             return std::string(info.param == ending::host_leaves ? "host_leaves" : "ctrl_c");
                         });

}  // namespace
}  // namespace reliability
