// The two-thread client as a user runs it: the real tarvik2 binary, its
// standard output read through a pipe, its controlling terminal a
// pseudo-terminal that keys are typed into, against the reference host.
#include "program_fixture.h"

#include "bytes.h"
#include "shown_texts.h"

#include "host/stream_pattern.h"
#include "host/transcript.h"
#include "host/xfer_frames.h"
#include "host/pull_file.h"
#include "host/push_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using program_tests::wait_limit;
using tarvik_host::host_session;
using tarvik_host::show_bytes;
using test_support::every_byte_value;
using test_support::program_run;
using test_support::same_bytes;
using test_support::standard_input;
namespace wire = tarvik_host::wire;

const std::string& BANNER = test_support::TARVIK2_BANNER;
const std::string SYNTAX =
    "Syntax:  TARVIK2  pipename\r\n\r\n"
    " where:  \"pipename\" is in the format of \\\\SERVER\\PIPE\\pipename\r\n"
    "\r\n\r\n";
const std::string CONNECTED = BANNER + test_support::PIPE_CONNECTED;
const std::string& BROKEN = test_support::BROKEN_PIPE;

// Reads the client's output until it holds at least `size` bytes.
bool wait_for_output_size(program_run& client, size_t size, std::chrono::milliseconds timeout = wait_limit)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t seen = client.output().size();
    while (seen < size) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        size_t now = client.output().size();
        if (now == seen)
            std::this_thread::sleep_for(1ms);
        seen = now;
    }
    return true;
}

// Waits until the client has read everything typed into its terminal (the
// terminal's input queue is empty); false when it has not within `timeout`.
// The terminal is found through the client's standard error, which is it.
bool wait_until_typing_read(pid_t client, std::chrono::milliseconds timeout)
{
    std::string link = "/proc/" + std::to_string(client) + "/fd/2";
    std::error_code error;
    std::string terminal = std::filesystem::read_symlink(link, error).string();
    if (error)
        return false;
    int fd = ::open(terminal.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool empty = false;
    while (std::chrono::steady_clock::now() < deadline) {
        int queued = 0;
        if (::ioctl(fd, FIONREAD, &queued) != 0)
            break;
        if (queued == 0) {
            empty = true;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    ::close(fd);
    return empty;
}

bool terminal_restored(const program_run& client)
{
    return test_support::same_terminal_settings(client.settings_before(), client.settings_now());
}

class tarvik2_program : public program_tests::program_fixture {
protected:
    std::unique_ptr<program_run> start_client(test_support::program_options options = {})
    {
        return run(TARVIK2_BINARY, {pipe_argument()}, std::move(options));
    }

    // A pipe of its own for each case of a table, served in the test body.
    std::string case_pipe(std::ptrdiff_t index) const { return pipe_name() + "_" + std::to_string(index); }
    static std::string argument_for(const std::string& name) { return "\\\\.\\PIPE\\" + name; }

    // Waits until the client is connected: its terminal is in the client's
    // mode from then on, so what is typed goes to it key by key.
    static void expect_connected(program_run& client)
    {
        ASSERT_TRUE(client.wait_for_output(CONNECTED)) << show_bytes(client.output());
        ASSERT_EQ(client.output().substr(0, CONNECTED.size()), CONNECTED) << show_bytes(client.output());
    }

    // The client ends by itself with status 0 and its terminal as it was.
    static void expect_clean_end(program_run& client)
    {
        EXPECT_EQ(client.wait_exit(), 0) << show_bytes(client.output());
        EXPECT_FALSE(client.exited_by_signal());
        EXPECT_TRUE(terminal_restored(client));
    }
};

// ---- start-up and the ends before a connection ------------------------------

struct start_case {
    const char* what;
    std::vector<std::string> arguments;
    std::string shown_after_banner;
    std::string notice = {};  // how a line before what is shown begins
};

TEST_F(tarvik2_program, ends_before_a_connection_show_the_banner_first_and_exit_1)
{
    const std::string missing = argument_for(pipe_name() + "_none");
    const start_case cases[] = {
        {"no argument: the syntax text", {}, SYNTAX},
        {"no pipe of that name", {missing}, "Error 2 opening named pipe \"" + missing + "\"\r\n\r\n"},
        {"only the first argument is the name", {missing, "\\\\.\\PIPE\\other", "x"},
         "Error 2 opening named pipe \"" + missing + "\"\r\n\r\n"},
        {"a remote server", {"\\\\elsewhere\\PIPE\\x"},
         "Error 53 opening named pipe \"\\\\elsewhere\\PIPE\\x\"\r\n\r\n", "Cannot reach elsewhere: "},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = run(TARVIK2_BINARY, c.arguments);
        EXPECT_EQ(client->wait_exit(), 1);
        std::string output = client->output();
        if (!c.notice.empty()) {
            // A remote pipe tells why, on a line of its own.
            ASSERT_TRUE(output.starts_with(BANNER + c.notice)) << show_bytes(output);
            std::size_t end = output.find("\r\n", BANNER.size());
            ASSERT_NE(end, std::string::npos);
            output.erase(BANNER.size(), end + 2 - BANNER.size());
        }
        EXPECT_EQ(show_bytes(output), show_bytes(BANNER + c.shown_after_banner));
        EXPECT_TRUE(terminal_restored(*client));
    }
}

TEST_F(tarvik2_program, a_pipe_whose_only_instance_is_busy_gives_pipe_busy_and_exit_1)
{
    // The host is there, and its one instance is in use.
    program_tests::busy_listener host(socket_path());
    auto client = start_client();
    EXPECT_EQ(client->wait_exit(), 1);
    EXPECT_EQ(show_bytes(client->output()), show_bytes(BANNER + "Pipe Busy.\r\n"));
    EXPECT_TRUE(terminal_restored(*client));
    EXPECT_EQ(host.pending(), 0);
}

// ---- the ends of a connection ------------------------------------------------

TEST_F(tarvik2_program, a_host_that_closes_ends_the_client_with_broken_pipe_and_status_0)
{
    start_host([](host_session& host) { host.write("Goodbye\r\n"); });
    auto client = start_client();
    expect_clean_end(*client);
    EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + "Goodbye\r\n" + BROKEN));
    EXPECT_TRUE(wait_host());
}

// The host writes more than the console takes at once and goes; a key
// typed then finds the pipe broken while most of that output is still on
// its way. All of it is shown before the end message.
TEST_F(tarvik2_program, a_key_that_finds_the_host_gone_leaves_its_last_output_shown)
{
    // Standard output is not read until the key is typed: the pipe to it
    // fills, and the rest waits in the socket and in the relay's run.
    const std::string last = tarvik_host::stream_pattern(0, 150000);
    start_host([&](host_session& host) {
        host.write("hello\r\n");
        host.write(last);
    });
    auto client = start_client();
    ASSERT_TRUE(wait_host());
    client->type("k");
    std::this_thread::sleep_for(200ms);  // the key's write fails meanwhile
    expect_clean_end(*client);
    EXPECT_TRUE(client->output() == CONNECTED + "hello\r\n" + last + BROKEN)
        << client->output().size() << " bytes shown of " << (CONNECTED.size() + 7 + last.size() + BROKEN.size());
}

struct signal_case {
    const char* what;
    int signal_number;     // sent to the client, or 0
    std::string typed;     // typed into its terminal instead
};

TEST_F(tarvik2_program, an_ending_signal_while_connected_restores_the_terminal_and_exits_0)
{
    const signal_case cases[] = {
        {"SIGTERM", SIGTERM, ""},
        {"SIGINT", SIGINT, ""},
        {"SIGHUP", SIGHUP, ""},
        {"SIGQUIT", SIGQUIT, ""},
        {"Ctrl-C typed", 0, "\x03"},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = case_pipe(&c - cases);
        tarvik_host::pipe_server server(name);
        auto client = run(TARVIK2_BINARY, {argument_for(name)});
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->write("hello"));
        ASSERT_TRUE(client->wait_for_output(CONNECTED + "hello")) << show_bytes(client->output());

        // While connected the terminal is in the client's mode.
        termios mode = client->settings_now();
        EXPECT_EQ(mode.c_lflag & (ECHO | ICANON), 0u);
        EXPECT_NE(mode.c_lflag & ISIG, 0u);
        EXPECT_EQ(mode.c_iflag & (IXON | ICRNL), 0u);
        EXPECT_EQ(mode.c_oflag & OPOST, 0u);

        if (c.signal_number != 0)
            client->send_signal(c.signal_number);
        else
            client->type(c.typed);
        expect_clean_end(*client);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + "hello"));
        // The client's end reaches the host as the end of the stream.
        EXPECT_EQ(host->read_to_end(wait_limit).status, tarvik_host::io_status::peer_closed);
    }
}

// ---- host output -------------------------------------------------------------

struct output_case {
    const char* what;
    std::string from_host;
    std::string shown;
};

TEST_F(tarvik2_program, host_bytes_are_shown_exactly_with_the_leadin_rules)
{
    const output_case cases[] = {
        {"control bytes and escape sequences unchanged", "Hi\x1b[1mthere\x1b[0m\x07\x00\x01\x7f\x80\xfe\r\n"s,
         "Hi\x1b[1mthere\x1b[0m\x07\x00\x01\x7f\x80\xfe\r\n"s},
        {"form feed clears the screen", "A\x0c" "B", "A\x1b[2JB"},
        {"a key request is dropped without waiting", "A\xff\x01" "B", "AB"},
        {"0xFF 0x0C is dropped, the screen is not cleared", "\xff\x0c" "C", "C"},
        {"0xFF 0xFF 0x02 shows 0x02", "\xff\xff\x02", "\x02"},
        {"an unlisted command is dropped", "\xff" "AB", "B"},
    };
    for (const output_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = case_pipe(&c - cases);
        tarvik_host::pipe_server server(name);
        auto client = run(TARVIK2_BINARY, {argument_for(name)});
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host);
        ASSERT_TRUE(host->write(c.from_host));
        host->close();
        expect_clean_end(*client);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + c.shown + BROKEN));
    }
}

// ---- keys --------------------------------------------------------------------

struct key_case {
    const char* what;
    std::string typed;
    std::string to_host;
};

TEST_F(tarvik2_program, typed_keys_reach_the_host_translated)
{
    // Every case ends with a '.', so a key that leaks bytes shows up.
    const key_case cases[] = {
        {"letters and digits", "aZ9.", "aZ9."},
        {"Enter is a carriage return", "\r.", "\r."},
        {"flow control, suspend, quit and literal-next characters pass",
         "\x13\x11\x1a\x1c\x16\x0f.", "\x13\x11\x1a\x1c\x16\x0f."},
        {"Home as xterm sends it", "\x1b[H.", "\x11."},
        {"Home in application cursor mode", "\x1bOH.", "\x11."},
        {"Home as a VT220 sends it", "\x1b[1~.", "\x11."},
        {"cursor keys", "\x1b[A\x1b[B\x1b[D\x1b[C.", "\x17\x1a\x01\x04."},
        {"editing keys", "\x1b[2~\x1b[3~\x1b[F\x1b[5~\x1b[6~.", "\x02\x07\x05\x12\x06."},
        {"Ctrl with Left and Right", "\x1b[1;5D\x1b[1;5C.", "\x11\x05."},
        {"F1 is dropped, the following letter arrives", "\x1bOPx.", "x."},
        {"Ctrl+Home is dropped", "\x1b[1;5Hy.", "y."},
        // A typed 0xE0 is a character, not a grey key: a-grave in Latin-1,
        // the first byte of U+0800 to U+0FFF in UTF-8.
        {"the byte 0xE0 arrives", "\xe0.", "\xe0."},
        {"a Devanagari letter in UTF-8 arrives whole", "\xe0\xa4\x95.", "\xe0\xa4\x95."},
    };
    for (const key_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = case_pipe(&c - cases);
        tarvik_host::pipe_server server(name);
        auto client = run(TARVIK2_BINARY, {argument_for(name)});
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host);
        ASSERT_TRUE(client->wait_for_output(CONNECTED)) << show_bytes(client->output());
        client->type(c.typed);
        auto got = host->read_exact(c.to_host.size(), wait_limit);
        EXPECT_EQ(show_bytes(got.bytes), show_bytes(c.to_host));
        host->close();
        expect_clean_end(*client);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + BROKEN));
    }
}

// Keys typed while the host writes a long stream all arrive, in order, and
// every byte of the stream is shown, in order.
TEST_F(tarvik2_program, keys_and_host_output_flow_at_the_same_time)
{
    const size_t stream_size = 4 << 20;
    const std::string stream = tarvik_host::stream_pattern(0, stream_size);
    const std::string end_text = "\r\n-- end of stream --\r\n";
    const std::string keys = "The quick brown fox\r\x13\x11 jumps 0123456789";

    std::string keys_at_host;
    start_host([&](host_session& host) {
        EXPECT_TRUE(host.write(stream)) << to_string(host.last_write_status());
        EXPECT_TRUE(host.write(end_text));
        keys_at_host = host.read_exact(keys.size(), wait_limit).bytes;
        host.write("keys done\r\n");
    });
    auto client = start_client();
    expect_connected(*client);

    // Each key is typed once a further part of the stream has been shown, so
    // the keys go out while the stream comes in.
    for (size_t k = 0; k < keys.size(); ++k) {
        size_t shown = CONNECTED.size() + (k + 1) * (stream_size / (keys.size() + 1));
        ASSERT_TRUE(wait_for_output_size(*client, shown)) << "key " << k;
        client->type(keys.substr(k, 1));
    }
    EXPECT_TRUE(client->wait_for_output(end_text));
    expect_clean_end(*client);
    ASSERT_TRUE(wait_host());

    EXPECT_EQ(show_bytes(keys_at_host), show_bytes(keys));
    const std::string& output = client->output();
    const std::string expected = CONNECTED + stream + end_text + "keys done\r\n" + BROKEN;
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(same_bytes(output, expected));
}

// ---- keys during a transfer ----------------------------------------------------

// The host's side of a transfer, paused in the middle: `pause` is called
// between two frames. Returns every byte the client sent during the
// transfer.
using paused_transfer = std::function<std::string(host_session&, const std::function<void()>& pause)>;

// Up to `count` bytes of the client's: fewer when they did not come in time.
std::string take(host_session& host, size_t count)
{
    return host.read_exact(count, wait_limit).bytes;
}

struct transfer_pause_case {
    const char* what;
    paused_transfer host_part;
    std::string client_bytes;  // what the client sends during the transfer
    std::string file;          // the file received or sent
    std::string file_contents;
};

TEST_F(tarvik2_program, a_key_typed_during_a_transfer_arrives_after_its_last_control_byte)
{
    const std::string received = "part one, part two";
    const std::string sent = every_byte_value(300);
    write_file("OUT.DAT", sent);

    // The client receives "IN.DAT" in two data frames; the host pauses
    // after the first frame's ACK.
    auto receive = [&](host_session& host, const std::function<void()>& pause) {
        std::string from_client;
        host.write("\xff\x02");
        from_client += take(host, 1);  // ENQ
        host.write(tarvik_host::encode_frame(wire::soh, "IN.DAT"));
        from_client += take(host, 1);  // ACK
        host.write(tarvik_host::encode_frame(wire::stx, received.substr(0, 10)));
        from_client += take(host, 1);
        pause();
        host.write(tarvik_host::encode_frame(wire::stx, received.substr(10)));
        from_client += take(host, 1);
        host.write(tarvik_host::encode_frame(wire::etx, std::to_string(received.size())));
        from_client += take(host, 1);  // the last control byte
        return from_client;
    };
    // The client sends "OUT.DAT" (256 and 44 bytes); the host pauses before
    // it acknowledges the first data frame.
    auto send = [&](host_session& host, const std::function<void()>& pause) {
        std::string from_client;
        host.write("\xff\x03");
        host.write_byte(wire::enq);
        host.write(tarvik_host::encode_frame(wire::soh, "OUT.DAT"));
        from_client += take(host, 1);        // ACK
        from_client += take(host, 4 + 256);  // data frame 1
        pause();
        host.write_byte(wire::ack);
        from_client += take(host, 4 + 44);  // data frame 2
        host.write_byte(wire::ack);
        from_client += take(host, 4 + 3);  // end frame
        host.write_byte(wire::ack);
        return from_client;
    };
    const std::string ack(1, static_cast<char>(wire::ack));
    const transfer_pause_case cases[] = {
        {"the client receives", receive, "\x05" + ack + ack + ack + ack, "IN.DAT", received},
        {"the client sends", send,
         ack + tarvik_host::encode_frame(wire::stx, sent.substr(0, 256)) +
             tarvik_host::encode_frame(wire::stx, sent.substr(256)) + tarvik_host::encode_frame(wire::etx, "300"),
         "OUT.DAT", sent},
    };
    for (const transfer_pause_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = case_pipe(&c - cases);
        tarvik_host::pipe_server server(name);
        auto client = run(TARVIK2_BINARY, {argument_for(name)});
        auto accepted = server.accept(wait_limit);
        ASSERT_TRUE(accepted);
        host_session& host = *accepted;
        ASSERT_TRUE(client->wait_for_output(CONNECTED)) << show_bytes(client->output());
        // A key before the transfer: once it is in, the keyboard thread is
        // (almost always) back waiting for the next key when the transfer
        // starts, so the key typed in the pause is read during the transfer.
        client->type("s");
        auto first = host.read_byte(wait_limit);
        EXPECT_EQ(first.value, 's') << to_string(first.status);

        std::string during = c.host_part(host, [&] {
            client->type("k");
            // Whether the client reads the key now or after the transfer is
            // its own affair; either way it must not send it yet. The pause
            // gives a key that slipped through time to arrive.
            wait_until_typing_read(client->pid(), 5s);
            std::this_thread::sleep_for(200ms);
        });
        EXPECT_EQ(show_bytes(during), show_bytes(c.client_bytes));
        auto key = host.read_byte(wait_limit);
        EXPECT_TRUE(key.ok()) << to_string(key.status);
        EXPECT_EQ(key.value, 'k');
        host.close();

        expect_clean_end(*client);
        EXPECT_TRUE(same_bytes(read_file(c.file), c.file_contents)) << c.file;
    }
}

// ---- standard input ---------------------------------------------------------------

struct input_case {
    const char* what;
    standard_input input;
};

TEST_F(tarvik2_program, redirected_standard_input_is_sent_raw_and_its_end_keeps_the_connection)
{
    const std::string input = "ab\0\xe0"s;
    const input_case cases[] = {
        {"from a file", standard_input::file},
        {"from a pipe", standard_input::pipe},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = case_pipe(&c - cases);
        tarvik_host::pipe_server server(name);
        test_support::program_options options;
        options.input = c.input;
        options.input_bytes = input;
        auto client = run(TARVIK2_BINARY, {argument_for(name)}, options);
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host);
        auto got = host->read_exact(4, wait_limit);
        EXPECT_EQ(show_bytes(got.bytes), show_bytes("ab\r\xe0"));
        // The input is at its end now; the client still shows what comes.
        ASSERT_TRUE(host->write("after the input\r\n"));
        ASSERT_TRUE(client->wait_for_output("after the input\r\n"));
        host->close();
        expect_clean_end(*client);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + "after the input\r\n" + BROKEN));
    }
}

TEST_F(tarvik2_program, standard_input_from_a_character_device_reads_the_terminal)
{
    std::string got;
    start_host([&](host_session& host) {
        got = host.read_exact(2, wait_limit).bytes;
        host.write("got them\r\n");
    });
    test_support::program_options options;
    options.input = standard_input::dev_null;
    auto client = start_client(options);
    expect_connected(*client);
    client->type("\x1b[Hq");
    expect_clean_end(*client);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(show_bytes(got), show_bytes("\x11q"));
    EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + "got them\r\n" + BROKEN));
}

// ---- transfers -----------------------------------------------------------------------

enum class way { to_client, from_client };

struct transfer_case {
    const char* what;
    way direction;
    std::string name;  // as the host names it
    size_t size;
    std::string stored_as;  // receiving: where the file lands
    std::string shown_first;  // receiving: a message before the progress
};

// What the client shows for a transfer of `size` bytes in frames of 256.
std::string progress(const transfer_case& c)
{
    std::string shown;
    if (c.direction == way::to_client)
        shown = c.shown_first + "\r\nReceiving \"" + c.stored_as + "\":\r\n\r\n\r\n";
    const char* label = c.direction == way::to_client ? "Bytes Received: " : "Bytes Sent: ";
    for (size_t total = 256; total < c.size + 256; total += 256)
        shown += label + std::to_string(std::min(total, c.size)) + "\r";
    if (c.direction == way::from_client)
        shown += label + std::to_string(c.size) + "\r";  // the read at the end
    return shown;
}

TEST_F(tarvik2_program, files_cross_in_both_directions_byte_for_byte)
{
    std::filesystem::create_directory(path_of("SUB"));
    std::filesystem::create_directory(path_of("$UB"));
    write_file("SUB/REPORT.TXT", "the old report");
    write_file("$UB/REPORT.TXT", "an older copy, longer than the new one will be... ");

    const transfer_case cases[] = {
        {"receiving an empty file", way::to_client, "EMPTY.DAT", 0, "EMPTY.DAT", ""},
        {"receiving 70000 bytes", way::to_client, "BIG.DAT", 70000, "BIG.DAT", ""},
        {"receiving over an existing file: its first character becomes $", way::to_client, "SUB\\REPORT.TXT",
         1000, "$UB\\REPORT.TXT", "\r\n File exists! Renaming target to $UB\\REPORT.TXT\r\n\r\n"},
        {"sending an empty file", way::from_client, "NONE.DAT", 0, "", ""},
        {"sending 300 bytes", way::from_client, "SMALL.DAT", 300, "", ""},
        {"sending 70000 bytes", way::from_client, "LARGE.DAT", 70000, "", ""},
    };
    for (const transfer_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string data = every_byte_value(c.size);
        if (c.direction == way::from_client)
            write_file(c.name, data);
        std::string name = case_pipe(&c - cases);
        tarvik_host::pipe_server server(name);
        auto client = run(TARVIK2_BINARY, {argument_for(name)});
        auto host = server.accept(wait_limit);
        ASSERT_TRUE(host);

        if (c.direction == way::to_client) {
            tarvik_host::push_options push;
            push.name = c.name;
            push.data = data;
            auto report = tarvik_host::push_file(*host, push);
            EXPECT_EQ(report.end, tarvik_host::transfer_end::acked) << describe(report);
            std::string stored = c.stored_as;
            std::replace(stored.begin(), stored.end(), '\\', '/');
            EXPECT_TRUE(same_bytes(read_file(stored), data)) << stored;
        } else {
            tarvik_host::pull_options pull;
            pull.name = c.name;
            auto report = tarvik_host::pull_file(*host, pull);
            EXPECT_EQ(report.end, tarvik_host::transfer_end::acked) << describe(report);
            EXPECT_TRUE(same_bytes(report.data, data));
            EXPECT_EQ(report.end_text, std::to_string(c.size));
        }
        ASSERT_TRUE(host->write("done\r\n"));
        host->close();
        expect_clean_end(*client);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(CONNECTED + progress(c) + "done\r\n" + BROKEN));
    }
    // The file the host named in the renaming case is left alone.
    EXPECT_EQ(read_file("SUB/REPORT.TXT"), "the old report");
}

// Commands that come in the same write as the text before them: the text is
// on the console first, and the transfers run as they would alone.
TEST_F(tarvik2_program, commands_right_after_text_in_the_same_write)
{
    const std::string incoming = every_byte_value(600);
    const std::string outgoing = every_byte_value(300);
    write_file("OUT.DAT", outgoing);
    tarvik_host::pipe_server server(pipe_name());
    auto client = start_client();
    auto host = server.accept(wait_limit);
    ASSERT_TRUE(host);

    ASSERT_TRUE(host->write("Hello\xff\x01 there\xff\x02"));
    tarvik_host::push_options push;
    push.send_command = false;
    push.name = "IN.DAT";
    push.data = incoming;
    auto received = tarvik_host::push_file(*host, push);
    EXPECT_EQ(received.end, tarvik_host::transfer_end::acked) << describe(received);
    ASSERT_TRUE(host->write("\x0c" "and back\xff\x03"));
    tarvik_host::pull_options pull;
    pull.send_command = false;
    pull.name = "OUT.DAT";
    auto sent = tarvik_host::pull_file(*host, pull);
    EXPECT_EQ(sent.end, tarvik_host::transfer_end::acked) << describe(sent);
    ASSERT_TRUE(host->write("done"));
    host->close();
    expect_clean_end(*client);
    EXPECT_TRUE(read_file("IN.DAT") == incoming);
    EXPECT_TRUE(sent.data == outgoing);
    EXPECT_EQ(show_bytes(client->output()),
              show_bytes(CONNECTED + "Hello there" + "\r\nReceiving \"IN.DAT\":\r\n\r\n\r\n" +
                         "Bytes Received: 256\rBytes Received: 512\rBytes Received: 600\r" + "\x1b[2Jand back" +
                         "Bytes Sent: 256\rBytes Sent: 300\rBytes Sent: 300\r" + "done" + BROKEN));
}

}  // namespace
