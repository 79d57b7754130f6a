// Ending signals while connected, with the real binaries under a terminal:
// during the relay, and in the middle of a transfer in either direction
// while the host holds the next frame or answer back. Each must leave the
// terminal as it was, exit with status 0 (the pipe was open), add nothing
// to redirected output, keep the part of a received file that had arrived,
// and leave a sent file as it was. With standard output on the terminal,
// the end moves to the start of a fresh line when the host's last line was
// left unfinished.
#include <signal.h>

#include <ostream>
#include <tuple>

#include "binaries.h"
#include "host/pipe_server.h"
#include "host/xfer_frames.h"

namespace reliability {
namespace {

using namespace tarvik_host;

enum class moment { relay, receiving, sending };

struct ending {
    const char* name;
    int signal_number;  // sent to the client, or 0
    const char* typed;  // typed into its terminal instead
};

const ending endings[] = {
    {"sigterm", SIGTERM, nullptr}, {"sighup", SIGHUP, nullptr},        {"sigint", SIGINT, nullptr},
    {"sigquit", SIGQUIT, nullptr}, {"ctrl_c_typed", 0, "\x03"},
};

using signal_case = std::tuple<const program*, moment, ending>;

std::string name_of(const signal_case& c)
{
    const auto& [p, when, how] = c;
    const char* moments[] = {"in_the_relay", "while_receiving", "while_sending"};
    return std::string(p->name) + "_" + how.name + "_" + moments[static_cast<int>(when)];
}

class ending_signal : public binary_runs, public testing::WithParamInterface<signal_case> {};

TEST_P(ending_signal, restores_the_terminal_and_exits_0)
{
    const auto& [p, when, how] = GetParam();
    const std::string data = std::string(300, 'a') + std::string(300, 'b');
    std::string folder = make_run_folder("run");
    if (when == moment::sending)
        write_file(folder, "OUT.BIN", data);
    std::string pipe = test_support::unique_pipe_name("sig");
    pipe_server server(pipe);
    auto client = start(*p, pipe, folder);
    auto session = server.accept(wait_limit);
    ASSERT_TRUE(session);

    // Bring the client to the moment, and know what it has shown by then.
    // The host begins once the client shows that it is connected: then
    // tarvik2's main thread has started both pipe threads. Under
    // ThreadSanitizer an ending signal is at times never handled when a
    // transfer holds the critical section while the main thread still waits
    // at the gate of its _beginthread call.
    std::string on_screen = connected_text(*p);
    ASSERT_TRUE(client->wait_for_output(on_screen, wait_limit)) << show_bytes(client->output());
    switch (when) {
    case moment::relay:
        ASSERT_TRUE(session->write("ready"));
        on_screen += "ready";
        break;
    case moment::receiving:
        // Header and the first data frame; the second is held back.
        ASSERT_TRUE(session->write("\xff\x02"));
        ASSERT_EQ(session->read_byte(wait_limit).value, wire::enq);
        ASSERT_TRUE(session->write(encode_frame(wire::soh, "IN.BIN")));
        ASSERT_EQ(session->read_byte(wait_limit).value, wire::ack);
        ASSERT_TRUE(session->write(encode_frame(wire::stx, data.substr(0, 256))));
        ASSERT_EQ(session->read_byte(wait_limit).value, wire::ack);
        on_screen += "\r\nReceiving \"IN.BIN\":\r\n\r\n\r\nBytes Received: 256\r";
        break;
    case moment::sending:
        // The first data frame comes; its answer is held back.
        ASSERT_TRUE(session->write("\xff\x03\x05"));
        ASSERT_TRUE(session->write(encode_frame(wire::soh, "OUT.BIN")));
        ASSERT_EQ(show_bytes(session->read_exact(1 + 4 + 256, wait_limit).bytes),
                  show_bytes("\x06" + encode_frame(wire::stx, data.substr(0, 256))));
        break;
    }
    ASSERT_TRUE(client->wait_for_output(on_screen, wait_limit)) << show_bytes(client->output());
    ASSERT_FALSE(test_support::same_terminal_settings(client->settings_before(), client->settings_now()))
        << "the client's own terminal mode is on while connected";

    if (how.signal_number != 0)
        client->send_signal(how.signal_number);
    else
        client->type(how.typed);
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_FALSE(client->exited_by_signal());
    EXPECT_TRUE(test_support::same_terminal_settings(client->settings_before(), client->settings_now()));
    EXPECT_EQ(show_bytes(client->output()), show_bytes(on_screen));

    // The end reaches the host as the end of the stream, with nothing before it.
    bytes_read rest = session->read_to_end(wait_limit);
    EXPECT_EQ(rest.status, io_status::peer_closed);
    EXPECT_EQ(show_bytes(rest.bytes), "");

    switch (when) {
    case moment::relay:
        EXPECT_TRUE(entries(folder).empty());
        break;
    case moment::receiving:
        EXPECT_EQ(entries(folder), std::vector<std::string>{"IN.BIN"});
        EXPECT_EQ(read_file(folder, "IN.BIN"), data.substr(0, 256)) << "what arrived stays";
        break;
    case moment::sending:
        EXPECT_EQ(entries(folder), std::vector<std::string>{"OUT.BIN"});
        EXPECT_EQ(read_file(folder, "OUT.BIN"), data);
        break;
    }
}

void PrintTo(const signal_case& c, std::ostream* out) { *out << name_of(c); }

// What the client showed last on its terminal, and what the end adds.
struct last_shown {
    const char* name;
    moment when;
    std::string host_text;  // in the relay
    std::string added;
};

const last_shown last_lines[] = {
    {"a_partial_line", moment::relay, "ready", "\r\n"},
    {"a_progress_line", moment::receiving, "", "\r\n"},
    {"a_whole_line", moment::relay, "ready\r\n", ""},
    {"a_bare_line_feed", moment::relay, "ready\n", "\r"},
    // More than the console keeps: what fills it leaves with it in one write.
    {"a_long_partial_line", moment::relay, std::string(30000, 'y') + "ready", "\r\n"},
};

const ending terminal_endings[] = {{"ctrl_c_typed", 0, "\x03"}, {"sigterm", SIGTERM, nullptr}};

using terminal_case = std::tuple<const program*, last_shown, ending>;

class ending_on_a_terminal : public binary_runs, public testing::WithParamInterface<terminal_case> {};

TEST_P(ending_on_a_terminal, leaves_the_cursor_at_the_start_of_a_line)
{
    const auto& [p, last, how] = GetParam();
    std::string folder = make_run_folder("run");
    std::string pipe = test_support::unique_pipe_name("sig");
    pipe_server server(pipe);
    auto client = start(*p, pipe, folder, true);
    auto session = server.accept(wait_limit);
    ASSERT_TRUE(session);
    ASSERT_TRUE(client->wait_for_terminal("Pipe Connected!", wait_limit)) << show_bytes(client->terminal());
    std::string shown = last.host_text;
    if (last.when == moment::receiving) {
        ASSERT_TRUE(session->write("\xff\x02"));
        ASSERT_EQ(session->read_byte(wait_limit).value, wire::enq);
        ASSERT_TRUE(session->write(encode_frame(wire::soh, "IN.BIN")));
        ASSERT_EQ(session->read_byte(wait_limit).value, wire::ack);
        ASSERT_TRUE(session->write(encode_frame(wire::stx, std::string(256, 'd'))));
        ASSERT_EQ(session->read_byte(wait_limit).value, wire::ack);
        shown = "Bytes Received: 256\r";
    } else {
        ASSERT_TRUE(session->write(shown));
    }
    ASSERT_TRUE(client->wait_for_terminal(shown, wait_limit)) << show_bytes(client->terminal());

    if (how.signal_number != 0)
        client->send_signal(how.signal_number);
    else
        client->type(how.typed);
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_TRUE(client->terminal_restored());
    ASSERT_TRUE(client->wait_for_terminal_written());
    const std::string& on_terminal = client->terminal();
    std::size_t at = on_terminal.rfind(shown);
    ASSERT_NE(at, std::string::npos) << show_bytes(on_terminal);
    EXPECT_EQ(show_bytes(on_terminal.substr(at + shown.size())), show_bytes(last.added));
}

std::string name_of(const terminal_case& c)
{
    return std::string(std::get<0>(c)->name) + "_" + std::get<2>(c).name + "_after_" + std::get<1>(c).name;
}

void PrintTo(const terminal_case& c, std::ostream* out) { *out << name_of(c); }

std::string terminal_case_name(const testing::TestParamInfo<terminal_case>& info) { return name_of(info.param); }

INSTANTIATE_TEST_SUITE_P(endings, ending_on_a_terminal,
                         testing::Combine(testing::Values(&TARVIK, &TARVIK2), testing::ValuesIn(last_lines),
                                          testing::ValuesIn(terminal_endings)),
                         terminal_case_name);

INSTANTIATE_TEST_SUITE_P(endings, ending_signal,
                         testing::Combine(testing::Values(&TARVIK, &TARVIK2),
                                          testing::Values(moment::relay, moment::receiving, moment::sending),
                                          testing::ValuesIn(endings)),
                         [](const testing::TestParamInfo<signal_case>& info) { return name_of(info.param); });

}  // namespace
}  // namespace reliability
