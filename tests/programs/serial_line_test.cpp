// A pseudo-terminal as the line to the host, left at the kernel's defaults
// as a serial line is (line mode, echo, signals, flow control, CR/NL
// translation and output processing all on): the clients make it raw while
// they have it, so that the host's bytes, the keys and the transfers cross
// it exactly, and leave it as it was when they end.
#include "program_fixture.h"

#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/transcript.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "bytes.h"
#include "host_line.h"
#include "shown_texts.h"

namespace {

using program_tests::wait_limit;
using tarvik_host::show_bytes;
using test_support::host_line;
using test_support::program_run;

struct program {
    const char* name;
    const char* binary;
    std::string banner;
    bool asks_for_keys;  // tarvik reads a key only when the host asks (0xFF 0x01)
};

const program PROGRAMS[] = {
    {"tarvik", TARVIK_BINARY, test_support::TARVIK_BANNER, true},
    {"tarvik2", TARVIK2_BINARY, test_support::TARVIK2_BANNER, false},
};

const std::string CONNECTED = test_support::PIPE_CONNECTED;
const std::string KEY_REQUEST = "\xff\x01";

// Every byte value the relays show as they are: all but the form feed
// (shown as a clear-screen sequence) and the command lead-in.
std::string shown_as_sent()
{
    std::string bytes;
    for (int value = 0; value < 256; ++value) {
        if (value != 0x0C && value != 0xFF)
            bytes += static_cast<char>(value);
    }
    return bytes;
}

std::string repeated(const std::string& bytes, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += bytes;
    return all;
}

void expect_raw(const termios& line)
{
    EXPECT_EQ(line.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
    EXPECT_EQ(line.c_iflag & (ICRNL | IXON | IXOFF | ISTRIP), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);
}

// The host's end of the line as a connected socket, for the reference
// host's transfers: two threads carry the bytes between the line and the
// socket, each way.
class line_bridge {
public:
    explicit line_bridge(host_line& line)
    {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw std::runtime_error("socketpair");
        host_end_ = tarvik_host::unique_fd(ends[0]);
        bridge_end_ = tarvik_host::unique_fd(ends[1]);
        int master = line.master();
        int bridge = bridge_end_.get();
        to_host_ = std::thread([this, master, bridge] { carry(master, bridge); });
        to_line_ = std::thread([this, master, bridge] { carry(bridge, master); });
    }
    ~line_bridge()
    {
        stop_ = true;
        to_host_.join();
        to_line_.join();
    }

    tarvik_host::host_session session() { return tarvik_host::host_session(std::move(host_end_)); }

private:
    void carry(int from, int to)
    {
        char chunk[4096];
        while (!stop_) {
            pollfd ready{from, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            ssize_t got = ::read(from, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return;  // the client has closed the line, or the host its end
            for (ssize_t done = 0; done < got;) {
                ssize_t put = ::write(to, chunk + done, static_cast<std::size_t>(got - done));
                if (put < 0 && errno == EINTR)
                    continue;
                if (put <= 0)
                    return;
                done += put;
            }
        }
    }

    tarvik_host::unique_fd host_end_;
    tarvik_host::unique_fd bridge_end_;
    std::atomic<bool> stop_{false};
    std::thread to_host_;
    std::thread to_line_;
};

class serial_line : public program_tests::program_fixture {
protected:
    // Starts the program on the line, once it is connected.
    std::unique_ptr<program_run> start(const program& p, const host_line& line,
                                       test_support::program_options options = {})
    {
        auto client = run(p.binary, {line.device()}, std::move(options));
        EXPECT_TRUE(client->wait_for_output(p.banner + CONNECTED)) << show_bytes(client->output());
        return client;
    }
};

TEST_F(serial_line, every_byte_from_the_host_is_shown_exactly_nothing_is_echoed_and_keys_go_unchanged)
{
    const std::string bytes = repeated(shown_as_sent(), 4);
    // Keys whose bytes a line in its default settings would change (the
    // line feed) or hold back; Up is sent as its control byte.
    const std::string keys = "k\n\x7f\x1b[A\x1a";
    const std::string sent = "k\n\x7f\x17\x1a";
    for (const program& p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        host_line line;
        const termios before = line.settings();
        auto client = start(p, line);
        expect_raw(line.settings());

        ASSERT_TRUE(line.write(bytes));
        if (p.asks_for_keys) {
            ASSERT_TRUE(line.write(repeated(KEY_REQUEST, static_cast<int>(sent.size()))));
        }
        EXPECT_TRUE(client->wait_for_output(CONNECTED + bytes)) << show_bytes(client->output());
        client->type(keys);
        // The first bytes back are the keys: no echo of the host's bytes
        // came before them.
        EXPECT_EQ(show_bytes(line.read_exact(sent.size())), show_bytes(sent));

        client->type("\x03");
        EXPECT_EQ(client->wait_exit(wait_limit), 0);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(p.banner + CONNECTED + bytes));
        EXPECT_TRUE(test_support::same_line_settings(line.settings(), before)) << "after Ctrl-C";
        EXPECT_TRUE(client->terminal_restored());
    }
}

TEST_F(serial_line, redirected_standard_input_crosses_it_untranslated)
{
    // NUL goes out as CR, as from the keyboard.
    std::string every_byte;
    for (int value = 1; value < 256; ++value)
        every_byte += static_cast<char>(value);
    host_line line;
    const termios before = line.settings();
    test_support::program_options options;
    options.input = test_support::standard_input::pipe;
    options.input_bytes = every_byte;
    auto client = start(PROGRAMS[1], line, options);
    EXPECT_EQ(show_bytes(line.read_exact(every_byte.size())), show_bytes(every_byte));
    client->send_signal(SIGTERM);
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_TRUE(test_support::same_line_settings(line.settings(), before)) << "after SIGTERM";
}

TEST_F(serial_line, a_megabyte_crosses_it_each_way_byte_for_byte)
{
    const std::string incoming = test_support::every_byte_value(1 << 20);
    const std::string outgoing = test_support::pattern_bytes(1 << 20);
    write_file("OUT.BIN", outgoing);
    for (const program& p : PROGRAMS) {
        SCOPED_TRACE(p.name);
        host_line line;
        const termios before = line.settings();
        auto client = start(p, line);
        {
            line_bridge bridge(line);
            tarvik_host::host_session host = bridge.session();
            tarvik_host::transfer_report received;
            tarvik_host::pull_report sent;
            const std::string stored = std::string("IN-") + p.name + ".BIN";
            // The host in a thread of its own, while this one takes in what
            // the client shows (its progress lines would fill its output).
            std::thread exchange([&] {
                tarvik_host::push_options push;
                push.name = stored;
                push.data = incoming;
                received = tarvik_host::push_file(host, push);
                tarvik_host::pull_options pull;
                pull.name = "OUT.BIN";
                sent = tarvik_host::pull_file(host, pull);
                host.write("done");
            });
            EXPECT_TRUE(client->wait_for_output("done")) << show_bytes(client->output().substr(0, 400));
            exchange.join();
            EXPECT_EQ(received.end, tarvik_host::transfer_end::acked) << tarvik_host::describe(received);
            EXPECT_TRUE(test_support::same_bytes(read_file(stored), incoming));
            EXPECT_EQ(sent.end, tarvik_host::transfer_end::acked) << tarvik_host::describe(sent);
            EXPECT_TRUE(test_support::same_bytes(sent.data, outgoing));

            client->send_signal(SIGTERM);
            EXPECT_EQ(client->wait_exit(wait_limit), 0);
        }
        EXPECT_TRUE(test_support::same_line_settings(line.settings(), before)) << "after SIGTERM";
    }
}

}  // namespace
