// A host that takes the connection and then reads nothing, while the user
// goes on typing: the client's writes to the pipe wait for ever. The
// terminal must still take every key typed, and Ctrl-C or SIGTERM must
// still end the client at once, with status 0 and the terminal as it was:
// tarvik2 sending each key as it is typed, and tarvik answering the host's
// key requests. A host that goes at last ends the client with one
// "Broken Pipe!", though both of tarvik2's threads meet the loss at once.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <thread>
#include <tuple>

#include "binaries.h"
#include "shown_texts.h"

namespace reliability {
namespace {

using tarvik_host::show_bytes;
using tarvik_host::unique_fd;
using namespace std::chrono_literals;

// More than the socket and the terminal hold together, many times over.
constexpr std::size_t PASTE_SIZE = 512 * 1024;
// More key requests than the socket holds answers to.
constexpr std::size_t KEY_REQUESTS = 20000;
// Limits that only catch a hang.
constexpr auto TYPING_LIMIT = 10s;
constexpr auto ENDING_LIMIT = 10s;

enum class ending { ctrl_c, sigterm, host_leaves };

using stall_case = std::tuple<const program*, ending>;

std::string name_of(const stall_case& c)
{
    const auto& [p, how] = c;
    return std::string(p->name) +
           (how == ending::ctrl_c ? "_ctrl_c" : how == ending::sigterm ? "_sigterm" : "_host_leaves");
}

void PrintTo(const stall_case& c, std::ostream* out) { *out << name_of(c); }

std::string paste()
{
    std::string text;
    text.reserve(PASTE_SIZE);
    while (text.size() < PASTE_SIZE)
        text += "the quick brown fox jumps over the lazy dog ";
    text.resize(PASTE_SIZE);
    return text;
}

// Types as much of text as the terminal takes, never waiting on it; how
// much it took before the limit.
std::size_t type_until(test_support::program_run& client, const std::string& text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t typed = 0;
    while (typed < text.size() && std::chrono::steady_clock::now() < deadline) {
        std::size_t took = client.type_without_waiting(text.substr(typed, 4096));
        typed += took;
        client.output();  // whatever it shows is read, so that it never waits on that
        if (took == 0)
            std::this_thread::sleep_for(1ms);
    }
    return typed;
}

bool write_all(int fd, const std::string& bytes)
{
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0)
            return false;
        done += static_cast<std::size_t>(put);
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

// Waits until the client has sent nothing for a while: it waits in a write
// that the full socket does not take. What it had sent by then.
std::size_t unread_once_sending_stopped(test_support::program_run& client, int connection)
{
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    std::size_t seen = unread_at(connection);
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        client.output();
        std::this_thread::sleep_for(20ms);
        std::size_t now = unread_at(connection);
        if (now != seen) {
            seen = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > 500ms) {
            break;
        }
    }
    return seen;
}

class host_stops_reading : public binary_runs, public testing::WithParamInterface<stall_case> {};

TEST_P(host_stops_reading, the_terminal_is_read_and_the_client_ends_at_once)
{
    const auto& [p, how] = GetParam();
    std::string folder = make_run_folder("run");
    std::string pipe = test_support::unique_pipe_name("stall");
    unique_fd listener = listen_at(test_support::socket_path(base_.path().string(), pipe));
    ASSERT_TRUE(listener);
    auto client = start(*p, pipe, folder);
    unique_fd connection = accept_within(listener.get(), wait_limit);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(client->wait_for_output(connected_text(*p), wait_limit)) << show_bytes(client->output());

    if (p == &TARVIK) {
        std::string requests;
        for (std::size_t i = 0; i < KEY_REQUESTS; ++i)
            requests += "\xff\x01";
        ASSERT_TRUE(write_all(connection.get(), requests));
    }
    // From here on the host reads nothing.
    std::string text = paste();
    EXPECT_EQ(type_until(*client, text, TYPING_LIMIT), text.size()) << "the terminal stopped taking keys";
    std::size_t sent = unread_once_sending_stopped(*client, connection.get());
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, p == &TARVIK ? KEY_REQUESTS : text.size()) << "the client is still writing";

    std::string end_message;
    if (how == ending::ctrl_c) {
        EXPECT_EQ(type_until(*client, "\x03", ENDING_LIMIT), 1u) << "the terminal did not take the Ctrl-C";
    } else if (how == ending::sigterm) {
        client->send_signal(SIGTERM);
    } else {
        connection.reset();
        end_message = test_support::BROKEN_PIPE;
    }
    EXPECT_EQ(client->wait_exit(ENDING_LIMIT), 0);
    EXPECT_FALSE(client->exited_by_signal());
    EXPECT_TRUE(test_support::same_terminal_settings(client->settings_before(), client->settings_now()));
    EXPECT_EQ(show_bytes(client->output()), show_bytes(connected_text(*p) + end_message))
        << "nothing else shown on the way out";
}

INSTANTIATE_TEST_SUITE_P(clients, host_stops_reading,
                         testing::Combine(testing::Values(&TARVIK, &TARVIK2),
                                          testing::Values(ending::ctrl_c, ending::sigterm, ending::host_leaves)),
                         [](const testing::TestParamInfo<stall_case>& info) { return name_of(info.param); });

}  // namespace
}  // namespace reliability
