// Host output through both real binaries at full speed, with standard
// output to a file (long runs leave straight from what arrived) and to a
// pipe (in pieces): every byte shown exactly and in order, with form feeds
// and leadins at the edges of the socket reads and of what a relay shows in
// one call, and all that has arrived on the console before the client
// waits for more.
#include "program_fixture.h"

#include "bytes.h"
#include "shown_texts.h"

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using program_tests::event;
using program_tests::wait_limit;
using test_support::same_bytes;

constexpr char FORM_FEED = '\x0c';
constexpr char LEADIN = '\xff';
const std::string CLEAR = "\x1b[2J";
// What the layer reads from the socket at a time, and the most a relay
// shows in one call.
constexpr std::size_t SOCKET_READ = 65536;
constexpr std::size_t ONE_CALL = 65535;

struct program {
    const char* name;
    const char* binary;
    const std::string* banner;
    bool leadin_shows_next;  // tarvik shows the byte after a leadin; tarvik2 drops both
};

const program TARVIK = {"tarvik", TARVIK_BINARY, &test_support::TARVIK_BANNER, true};
const program TARVIK2 = {"tarvik2", TARVIK2_BINARY, &test_support::TARVIK2_BANNER, false};

enum class output { file, pipe };

using output_case = std::tuple<const program*, output>;

std::string name_of(const output_case& c)
{
    return std::string(std::get<0>(c)->name) + (std::get<1>(c) == output::file ? "_to_a_file" : "_to_a_pipe");
}

void PrintTo(const output_case& c, std::ostream* out) { *out << name_of(c); }

// What the program shows for host bytes that hold no transfer command; a
// leadin whose second byte has not come yet shows nothing so far.
std::string shown_by(const program& p, const std::string& host)
{
    std::string shown;
    for (std::size_t at = 0; at < host.size(); ++at) {
        char byte = host[at];
        if (byte == LEADIN) {
            if (++at == host.size())
                break;
            if (!p.leadin_shows_next)
                continue;
            byte = host[at];
        }
        shown += byte == FORM_FEED ? CLEAR : std::string(1, byte);
    }
    return shown;
}

// Text with no byte the relays act on.
std::string text(std::size_t size, unsigned seed)
{
    std::string bytes = test_support::pattern_bytes(size, seed);
    for (char& b : bytes) {
        if (b == FORM_FEED || b == LEADIN)
            b = 'x';
    }
    return bytes;
}

class host_output : public program_tests::program_fixture, public testing::WithParamInterface<output_case> {
protected:
    const program& client_program() const { return *std::get<0>(GetParam()); }
    bool to_file() const { return std::get<1>(GetParam()) == output::file; }

    void start_client()
    {
        const program& p = client_program();
        if (to_file()) {
            // A shell puts standard output into the file and makes way for
            // the client, which keeps the terminal as its own.
            client_ = run("/bin/sh", {"-c", "exec \"$0\" \"$1\" >\"$2\"", p.binary, pipe_argument(), path_of("out")});
        } else {
            client_ = run(p.binary, {pipe_argument()});
        }
    }

    // Everything on the client's standard output so far.
    std::string output_now() { return to_file() ? read_file("out") : client_->output(); }

    bool wait_for_output(const std::string& expected)
    {
        if (!to_file())
            return client_->wait_for_output(expected);
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (output_now().find(expected) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    void expect_ended()
    {
        EXPECT_EQ(client_->wait_exit(wait_limit), 0);
        EXPECT_FALSE(client_->exited_by_signal());
    }

    std::string connected() const { return *client_program().banner + test_support::PIPE_CONNECTED; }

    std::unique_ptr<test_support::program_run> client_;
};

// One write of 600 KiB whose form feeds and leadins sit at and around every
// multiple of the socket read and of one call, with stretches longer than
// two calls between them.
TEST_P(host_output, every_byte_in_order_with_special_bytes_at_the_edges)
{
    std::vector<std::size_t> places;
    for (std::size_t edge : {SOCKET_READ, 2 * SOCKET_READ, 3 * SOCKET_READ, ONE_CALL, 2 * ONE_CALL, std::size_t{8192},
                             std::size_t{16384}}) {
        for (std::size_t off = edge - 2; off <= edge + 2; ++off)
            places.push_back(off);
    }
    std::string host = text(600 * 1024, 7);
    for (std::size_t i = 0; i < places.size(); ++i)
        host[places[i]] = i % 3 == 0 ? FORM_FEED : LEADIN;
    host[0] = FORM_FEED;
    host[1] = LEADIN;
    host[2] = LEADIN;  // the leadin's second byte: tarvik shows one 0xFF
    host.back() = FORM_FEED;

    start_host([&](tarvik_host::host_session& session) { EXPECT_TRUE(session.write(host)); });
    start_client();
    expect_ended();
    EXPECT_TRUE(wait_host());
    EXPECT_TRUE(same_bytes(output_now(), connected() + shown_by(client_program(), host) + test_support::BROKEN_PIPE));
}

// The host writes a piece and waits until the client's output holds all
// that can be shown of it before the next: the client writes out what has
// arrived before it waits, whether the piece ends in a form feed, in a
// leadin whose second byte is still to come, or in a long run.
TEST_P(host_output, all_that_arrived_is_shown_before_the_client_waits)
{
    const std::vector<std::string> pieces = {
        "a",
        text(100, 1) + FORM_FEED,
        text(20000, 2),
        text(ONE_CALL, 3) + LEADIN,
        LEADIN + text(SOCKET_READ, 4),
        text(70000, 5) + FORM_FEED,
        FORM_FEED + text(2 * SOCKET_READ, 6) + LEADIN,
        "A" + text(10, 7),
    };
    std::vector<event> shown(pieces.size());
    start_host([&](tarvik_host::host_session& session) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            ASSERT_TRUE(session.write(pieces[i]));
            ASSERT_TRUE(shown[i].wait()) << "piece " << i;
        }
    });
    start_client();
    std::string host;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        host += pieces[i];
        std::string expected = connected() + shown_by(client_program(), host);
        ASSERT_TRUE(wait_for_output(expected)) << "piece " << i << " was not shown before the client waited: "
                                               << output_now().size() << " of " << expected.size() << " bytes";
        shown[i].set();
    }
    expect_ended();
    EXPECT_TRUE(wait_host());
    EXPECT_TRUE(same_bytes(output_now(), connected() + shown_by(client_program(), host) + test_support::BROKEN_PIPE));
}

INSTANTIATE_TEST_SUITE_P(outputs, host_output,
                         testing::Combine(testing::Values(&TARVIK, &TARVIK2),
                                          testing::Values(output::file, output::pipe)),
                         [](const testing::TestParamInfo<output_case>& info) { return name_of(info.param); });

}  // namespace
