// The real tarvik binary: exact standard output, exit statuses, keys typed
// into its terminal, transfers and the terminal's settings, against the
// reference host in a thread of this process.
#include "name_transfers.h"
#include "program_fixture.h"

#include "bytes.h"
#include "shown_texts.h"

#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/transcript.h"
#include "host/unique_fd.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>

namespace {

using program_tests::event;
using program_tests::wait_limit;
using test_support::same_bytes;
using tarvik_host::host_session;
using tarvik_host::io_status;

const std::string& banner = test_support::TARVIK_BANNER;
// Each pair of backslashes in the literal prints as one, so the four before SERVER show as two.
// The text ends in three line ends, and the tests compare all of it.
const std::string syntax_text =
    "Syntax:  TARVIK  pipename\r\n\r\n"
    " where:  \"pipename\" is in the format of \\\\SERVER\\PIPE\\pipename\r\n"
    "\r\n\r\n";
// Built from banner while the program starts, so it has to stay below it: objects at namespace
// scope in one file are initialised in the order they are written.
const std::string connected = banner + test_support::PIPE_CONNECTED;
const std::string& broken_pipe = test_support::BROKEN_PIPE;

// Expected and actual output both go through this before EXPECT_EQ, so a failure prints the shown
// form of control bytes and escape sequences instead of sending them raw to the terminal that runs
// the tests.
std::string shown(const std::string& bytes) { return tarvik_host::show_bytes(bytes); }

class tarvik_program : public program_tests::program_fixture {
protected:
    // Runs the binary under test with the given arguments. A test that needs a host calls
    // start_host first, so that the pipe is there when the client opens it.
    std::unique_ptr<test_support::program_run> start(const std::vector<std::string>& arguments,
                                                     test_support::program_options options = {})
    {
        return run(TARVIK_BINARY, arguments, std::move(options));
    }

    // The client ends and leaves the terminal as it found it.
    static void expect_ended(test_support::program_run& client, int status)
    {
        // The wait comes first because the other two checks look at what the client left behind.
        // The settings are compared with those from before it ran, so a mode that was changed and
        // not put back fails here.
        EXPECT_EQ(client.wait_exit(wait_limit), status);
        EXPECT_FALSE(client.exited_by_signal());
        EXPECT_TRUE(test_support::same_terminal_settings(client.settings_before(), client.settings_now()));
    }
};

// ---------------------------------------------------------------------------
// Start-up and the open

TEST_F(tarvik_program, no_argument_shows_banner_and_syntax)
{
    auto client = start({});
    expect_ended(*client, 1);
    EXPECT_EQ(shown(client->output()), shown(banner + syntax_text));
}

TEST_F(tarvik_program, first_of_several_arguments_is_the_pipe)
{
    // The host's function returns right after the write. That ends the session, which the client
    // reports as a broken pipe and leaves with status 0.
    start_host([](host_session& host) { host.write("hi"); });
    auto client = start({pipe_argument(), "\\\\.\\PIPE\\other", "extra"});
    expect_ended(*client, 0);
    EXPECT_TRUE(wait_host());
    EXPECT_EQ(shown(client->output()), shown(connected + "hi" + broken_pipe));
}

TEST_F(tarvik_program, arguments_after_a_missing_first_are_not_tried)
{
    // A host is there for the second argument, so a client that fell back to it would connect
    // instead of failing with status 1.
    start_host([](host_session&) {});
    auto client = start({"\\\\.\\PIPE\\absent", pipe_argument()});
    expect_ended(*client, 1);
    EXPECT_EQ(shown(client->output()),
              shown(banner + "Error 2 opening named pipe \"\\\\.\\PIPE\\absent\"\r\n\r\n"));
    EXPECT_EQ(server().busy(), 0);
}

// One name that cannot be opened. The code is the number expected in the message; a null notice
// means that the message follows the banner directly.
struct open_error_case {
    const char* name;
    std::string argument;
    unsigned code;
    const char* notice = nullptr;  // how a line before the message begins
};

// GoogleTest finds this overload by the argument's type and uses it to name the case in its
// messages. Without it the struct would be printed as raw bytes.
void PrintTo(const open_error_case& c, std::ostream* out) { *out << c.name; }

class tarvik_open_error : public tarvik_program, public testing::WithParamInterface<open_error_case> {};

// The message carries the name exactly as typed, whatever its length.
TEST_P(tarvik_open_error, message_and_status_1)
{
    const open_error_case& c = GetParam();
    auto client = start({c.argument});
    expect_ended(*client, 1);
    std::string output = client->output();
    // Just the start of the notice is fixed by the case. The rest of that line is the reason,
    // which is cut out below instead of being compared.
    if (c.notice != nullptr) {
        // A remote pipe tells why, on a line of its own before the message.
        ASSERT_TRUE(output.starts_with(banner + c.notice)) << shown(output);
        // The search starts behind the banner, so a line end within the banner is not taken for
        // the end of the notice.
        std::size_t end = output.find("\r\n", banner.size());
        ASSERT_NE(end, std::string::npos);
        // Takes out the notice with its two-byte line end. With a banner of 10 characters and the
        // line end found at 50, 42 characters go, from 10 up to 51, and the message then follows
        // the banner as in the local cases.
        output.erase(banner.size(), end + 2 - banner.size());
    }
    EXPECT_EQ(shown(output), shown(banner + "Error " + std::to_string(c.code) + " opening named pipe \"" +
                                   c.argument + "\"\r\n\r\n"));
}

// The first four names point to nothing on this machine, in different spellings, and all give 2.
// Both spellings of a remote server give 53. The last name has 150 letters after its prefix, more
// than the 108 bytes that a Unix socket address holds on Linux, and gives 206.
INSTANTIATE_TEST_SUITE_P(
    names, tarvik_open_error,
    testing::Values(open_error_case{"backslashes", "\\\\.\\PIPE\\nobody_here", 2},
                    open_error_case{"forward_slashes", "//./pipe/nobody_here", 2},
                    open_error_case{"localhost_mixed_case", "\\\\LocalHost\\Pipe\\NoBody", 2},
                    open_error_case{"plain_file_name", "no_such_file", 2},
                    open_error_case{"remote_server", "\\\\faraway\\PIPE\\bbs", 53, "Cannot reach faraway: "},
                    open_error_case{"remote_server_slashes", "//faraway/pipe/bbs", 53, "Cannot reach faraway: "},
                    open_error_case{"name_too_long_for_a_socket", "\\\\.\\PIPE\\" + std::string(150, 'n'), 206}),
    [](const testing::TestParamInfo<open_error_case>& info) { return std::string(info.param.name); });

TEST_F(tarvik_program, pipe_busy_when_the_only_instance_is_in_use)
{
    // The host is there, and its one instance is in use.
    program_tests::busy_listener host(socket_path());
    // It ends at once with the instance still busy: the open was not retried.
    auto client = start({pipe_argument()});
    expect_ended(*client, 1);
    // A busy pipe has a message of its own, without the name or an error number, but the same exit
    // status as a failed open.
    EXPECT_EQ(shown(client->output()), shown(banner + "Pipe Busy.\r\n"));
    EXPECT_EQ(host.pending(), 0);
}

// ---------------------------------------------------------------------------
// Host output

struct output_case {
    const char* name;
    std::string host;   // what the host writes
    std::string shown;  // what reaches standard output
};

void PrintTo(const output_case& c, std::ostream* out) { *out << c.name; }

// Gives 254 bytes in rising order: the loop's bound leaves out 0xFF and the test inside it 0x0C.
// The NUL comes first, so the result has to be handled by its length and not as a C string.
std::string every_byte_but_form_feed_and_leadin()
{
    std::string bytes;
    for (int b = 0; b < 0xFF; ++b) {
        if (b != 0x0C)
            bytes += static_cast<char>(b);
    }
    return bytes;
}

// Text with form feeds and 0xFF 0x41 between runs of every length up to
// well past what the relay takes in one go, and what it shows.
output_case runs_around_special_bytes()
{
    output_case c{"runs_around_form_feeds_and_leadins", "", ""};
    // The runs grow as 0, 1, 4, 13, 40, 121 and so on, and tripling plus one turns even into odd
    // each time, so the two kinds of special byte alternate. The loop ends after the run of
    // 265720, which the remainder below cuts to 125719 letters, with 258593 bytes in all for the
    // host.
    for (size_t run = 0; c.host.size() < 200000; run = run * 3 + 1) {
        std::string text;
        // The first letter depends on the run's length, so neighbouring runs mostly start at
        // different places in the alphabet and a mixed-up piece is noticed.
        for (size_t i = 0; i < run % 140001; ++i)
            text += static_cast<char>('a' + (run + i) % 26);
        c.host += text + (run % 2 ? "\x0c" : "\xff\x41");
        c.shown += text + (run % 2 ? "\x1b[2J" : "A");
    }
    return c;
}

class tarvik_host_output : public tarvik_program, public testing::WithParamInterface<output_case> {};

// What the host writes is shown, then its close ends the client with status 0.
TEST_P(tarvik_host_output, shown_exactly_then_broken_pipe)
{
    const output_case& c = GetParam();
    // The write is checked in the host's thread: if the client stopped reading early, this fails
    // as well as the comparison of the output.
    start_host([&](host_session& host) { EXPECT_TRUE(host.write(c.host)); });
    auto client = start({pipe_argument()});
    expect_ended(*client, 0);
    EXPECT_TRUE(wait_host());
    EXPECT_EQ(shown(client->output()), shown(connected + c.shown + broken_pipe));
}

// Literals are split after an escape where the next letter is a hexadecimal digit: "\x0cb" would
// be read as one escape. Strings with a NUL are given a length, since a plain literal would end at
// it. For a command it does not know, the client drops the 0xFF and shows the byte after it, so FF
// 04 x FF 80 becomes 04 x 80.
INSTANTIATE_TEST_SUITE_P(
    bytes, tarvik_host_output,
    testing::Values(
        output_case{"nothing", "", ""},
        output_case{"text_with_line_ends", "Welcome\r\nlogin: \n\r", "Welcome\r\nlogin: \n\r"},
        output_case{"escape_sequences_pass", "\x1b[1;31mred\x1b[0m\x1b[?1h\a", "\x1b[1;31mred\x1b[0m\x1b[?1h\a"},
        output_case{"form_feed_clears", "a\x0c" "b", "a\x1b[2Jb"},
        output_case{"leadin_letter_shows_letter", "\xff\x41", "A"},
        output_case{"leadin_twice_shows_one_ff", "\xff\xff", "\xff"},
        output_case{"leadin_form_feed_clears", "\xff\x0c", "\x1b[2J"},
        output_case{"leadin_nul_shows_nul", std::string("\xff\x00", 2), std::string("\x00", 1)},
        output_case{"leadin_unknown_command", "\xff\x04x\xff\x80", "\x04x\x80"},
        output_case{"control_bytes_alone_are_plain", "\x01\x02\x03\x05\x06\x15\x18", "\x01\x02\x03\x05\x06\x15\x18"},
        output_case{"every_other_byte_unchanged", every_byte_but_form_feed_and_leadin(),
                    every_byte_but_form_feed_and_leadin()},
        runs_around_special_bytes()),
    [](const testing::TestParamInfo<output_case>& info) { return std::string(info.param.name); });

TEST_F(tarvik_program, command_byte_in_a_later_write)
{
    event shown_x;
    start_host([&](host_session& host) {
        // The 0xFF goes out with the x, and its command byte is held back until the x has been
        // seen on the console. The client must therefore remember a lead-in from one read to the
        // next.
        host.write("x\xff");
        ASSERT_TRUE(shown_x.wait());
        host.write("A\xff");
        // The event is set once and waited for twice, so it has to stay set after the first wait.
        ASSERT_TRUE(shown_x.wait());
        host.write("\xff" "end");
    });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "x"));
    shown_x.set();
    expect_ended(*client, 0);
    EXPECT_TRUE(wait_host());
    // The second lead-in is followed by another 0xFF, which gives a single 0xFF on the console.
    // The literal is split because the e of "end" would otherwise join the escape.
    EXPECT_EQ(shown(client->output()), shown(connected + "xA\xff" "end" + broken_pipe));
}

// Commands that come in the same write as the text before them, and text
// whose write ends in the middle of a line: each is carried out once the
// text is on the console.
TEST_F(tarvik_program, commands_right_after_text_in_the_same_write)
{
    const std::string data(700, 'd');
    event half_shown;
    tarvik_host::byte_read key;
    tarvik_host::transfer_report report;
    start_host([&](host_session& host) {
        // The host goes on only when this unfinished line is on the console. A client that held
        // text back until a line end would stop the test here.
        host.write("first hal");
        ASSERT_TRUE(half_shown.wait());
        // One write holds the rest of the line, a form feed, a prompt without a line end and the
        // key request FF 01. The prompt must be visible before the client waits for the key.
        host.write("f\x0cName? \xff\x01");
        // The request has already gone out behind the prompt, so this just reads the answer;
        // request_key would ask a second time.
        key = host.read_byte(wait_limit);
        host.write("Thanks\xff\x02");
        tarvik_host::push_options push;
        // The FF 02 behind "Thanks" was the transfer command, so push_file must not send another.
        push.send_command = false;
        push.name = "GOT.TXT";
        push.data = data;
        report = tarvik_host::push_file(host, push);
        host.write("after");
    });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "first hal"));
    half_shown.set();
    ASSERT_TRUE(client->wait_for_output("Name? "));
    client->type("k");
    expect_ended(*client, 0);
    // The host's thread fills in key and report, so they are read only after it has finished.
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(key.value, 'k');
    EXPECT_EQ(report.end, tarvik_host::transfer_end::acked) << tarvik_host::describe(report);
    EXPECT_TRUE(read_file("GOT.TXT") == data);
    // The count moves on with each block: 700 bytes arrive as 256, 256 and 188, giving 256, 512
    // and 700. Each count ends in a bare carriage return, so the next text starts on the same
    // line.
    EXPECT_EQ(shown(client->output()),
              shown(connected + "first half\x1b[2JName? Thanks" + "\r\nReceiving \"GOT.TXT\":\r\n\r\n\r\n" +
                    "Bytes Received: 256\rBytes Received: 512\rBytes Received: 700\r" + "after" + broken_pipe));
}

TEST_F(tarvik_program, long_output_arrives_whole)
{
    // Every byte value but the form feed and 0xFF, which the client acts on.
    std::string pattern;
    // With the two special values taken out, what the host writes is also what must be shown, and
    // one string serves both sides.
    for (char b : test_support::every_byte_value(302400)) {
        if (b != '\x0c' && b != '\xff')
            pattern += b;
    }
    start_host([&](host_session& host) { EXPECT_TRUE(host.write(pattern)); });
    auto client = start({pipe_argument()});
    expect_ended(*client, 0);
    EXPECT_TRUE(wait_host());
    EXPECT_TRUE(same_bytes(client->output(), connected + pattern + broken_pipe));
}

// ---------------------------------------------------------------------------
// Keys

struct key_case {
    // TERM for the client, the bytes typed into its terminal, and the one byte the host must get
    // for them.
    const char* name;
    std::string term;
    std::string typed;
    uint8_t sent;
};

void PrintTo(const key_case& c, std::ostream* out) { *out << c.name; }

class tarvik_key : public tarvik_program, public testing::WithParamInterface<key_case> {};

// One request, one byte: the key as the host should see it, and nothing else.
TEST_P(tarvik_key, request_answered_with_one_byte)
{
    const key_case& c = GetParam();
    tarvik_host::byte_read key;
    tarvik_host::bytes_read rest;
    start_host([&](host_session& host) {
        host.write("ready");
        key = host.request_key(wait_limit);
        host.write("done");
        // Reads on until the client is gone, so any byte sent beyond the one that was asked for
        // ends up in rest.
        rest = host.read_to_end(wait_limit);
    });
    test_support::program_options options;
    options.environment["TERM"] = c.term;
    auto client = start({pipe_argument()}, options);
    // Typing waits for this text because the client has set its terminal mode by then. Under the
    // earlier settings a carriage return or Ctrl-S could be changed or swallowed by the terminal.
    ASSERT_TRUE(client->wait_for_output(connected + "ready"));
    client->type(c.typed);
    ASSERT_TRUE(client->wait_for_output("done"));
    // The host is still reading, so nothing but the signal ends the client. It comes after "done",
    // when the key has been answered. As the host did not close first, no broken pipe message is
    // expected.
    client->send_signal(SIGTERM);
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    ASSERT_EQ(key.status, io_status::ok);
    EXPECT_EQ(key.value, c.sent) << shown(std::string(1, static_cast<char>(key.value)));
    EXPECT_EQ(rest.status, io_status::peer_closed);
    EXPECT_EQ(shown(rest.bytes), shown(""));
    EXPECT_EQ(shown(client->output()), shown(connected + "readydone"));
}

// In the cases named skipped, a z is typed behind the key. The request has to be answered with
// that z, which shows that the key before it sent nothing. The several spellings of Home must all
// give 0x11, even one that belongs to another terminal type.
INSTANTIATE_TEST_SUITE_P(
    typed, tarvik_key,
    testing::Values(
        key_case{"letter", "xterm", "q", 'q'},
        key_case{"carriage_return_untranslated", "xterm", "\r", 0x0D},
        key_case{"escape_alone", "xterm", "\x1b", 0x1B},
        key_case{"byte_e0_passes", "xterm", "\xe0", 0xE0},
        key_case{"home_xterm", "xterm", "\x1b[H", 0x11},
        key_case{"home_xterm_application_mode", "xterm", "\x1bOH", 0x11},
        key_case{"home_vt220", "vt220", "\x1b[1~", 0x11},
        key_case{"home_vt220_under_xterm", "xterm", "\x1b[1~", 0x11},
        key_case{"up_application_mode", "xterm", "\x1bOA", 0x17},
        key_case{"delete", "xterm", "\x1b[3~", 0x07},
        key_case{"ctrl_left", "xterm", "\x1b[1;5D", 0x11},
        key_case{"f1_is_skipped", "xterm", "\x1bOPz", 'z'},
        key_case{"ctrl_home_is_skipped", "xterm", "\x1b[1;5Hz", 'z'},
        key_case{"ctrl_space_is_skipped", "xterm", std::string("\0z", 2), 'z'},
        // The terminal's mode lets these control characters through.
        key_case{"ctrl_s", "xterm", "\x13", 0x13},
        key_case{"ctrl_q", "xterm", "\x11", 0x11},
        key_case{"ctrl_z", "xterm", "\x1a", 0x1A},
        key_case{"ctrl_backslash", "xterm", "\x1c", 0x1C},
        key_case{"ctrl_v", "xterm", "\x16", 0x16},
        key_case{"ctrl_o", "xterm", "\x0f", 0x0F}),
    [](const testing::TestParamInfo<key_case>& info) { return std::string(info.param.name); });

// Keys typed before a request are read only when it comes, one per request.
TEST_F(tarvik_program, keys_typed_early_wait_for_requests)
{
    event typed;
    tarvik_host::byte_read first, second;
    tarvik_host::bytes_read rest;
    start_host([&](host_session& host) {
        host.write("ready");
        // Holds back the first request until the keys have been typed, which makes them early.
        ASSERT_TRUE(typed.wait());
        host.write("one");
        first = host.request_key(wait_limit);
        host.write("two");
        second = host.request_key(wait_limit);
        host.write("done");
        rest = host.read_to_end(wait_limit);
    });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "ready"));
    // Five bytes but three keys: the escape sequence for Home, then x and y. The two requests take
    // Home as 0x11 and the x.
    client->type("\x1b[Hxy");
    typed.set();
    ASSERT_TRUE(client->wait_for_output("done"));
    client->send_signal(SIGTERM);
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(first.value, 0x11);
    EXPECT_EQ(second.value, 'x');
    // "y" was never asked for.
    EXPECT_EQ(rest.status, io_status::peer_closed);
    EXPECT_EQ(shown(rest.bytes), shown(""));
    // The text written between the requests is shown while keys are waiting, and the typed keys
    // leave no echo.
    EXPECT_EQ(shown(client->output()), shown(connected + "readyonetwodone"));
}

TEST_F(tarvik_program, host_closing_during_a_key_request)
{
    start_host([](host_session& host) { host.write("ask\xff\x01"); });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "ask"));
    // The host must be gone before the key is typed; otherwise the write of the key could still
    // succeed.
    ASSERT_TRUE(wait_host());
    // The key is read first; its write then finds the pipe broken.
    client->type("k");
    expect_ended(*client, 0);
    EXPECT_EQ(shown(client->output()), shown(connected + "ask" + broken_pipe));
}

struct last_output_case {
    const char* name;
    std::string after_request;  // what the host writes behind its key request before it goes
    std::string shown;          // what tarvik shows of it once the key finds the host gone
};

void PrintTo(const last_output_case& c, std::ostream* out) { *out << c.name; }

class tarvik_last_output : public tarvik_program, public testing::WithParamInterface<last_output_case> {};

// The host asks for a key, writes on and goes. What it wrote has arrived,
// and it is shown, as the loop shows it, before the end message.
TEST_P(tarvik_last_output, is_shown_when_the_key_finds_the_host_gone)
{
    const last_output_case& c = GetParam();
    // The request and what follows it go out in one write, so the later text is already on its way
    // while the client waits for the key.
    start_host([&](host_session& host) { host.write("hi\r\n\xff\x01" + c.after_request); });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "hi\r\n"));
    ASSERT_TRUE(wait_host());
    client->type("k");
    expect_ended(*client, 0);
    EXPECT_EQ(shown(client->output()), shown(connected + "hi\r\n" + c.shown + broken_pipe));
}

// A second key request is dropped without another key being typed, and the text behind it still
// shows. A transfer command ends the output, as there is no host left to carry out the transfer
// with. The 20000 letters check that the client goes on reading until the pipe is empty.
INSTANTIATE_TEST_SUITE_P(
    host_gone, tarvik_last_output,
    testing::Values(
        last_output_case{"a_line", "bye\r\n", "bye\r\n"},
        last_output_case{"form_feed_and_leadin_pairs", "a\x0c" "b\xff\xff" "c\xff\x0c" "d\xff" "A", "a\x1b[2Jb\xff" "c\x1b[2JdA"},
        last_output_case{"another_key_request_is_passed_over", "x\xff\x01y", "xy"},
        last_output_case{"a_transfer_command_ends_what_is_shown", "x\xff\x02\x01\x07\x00junk", "x"},
        last_output_case{"a_leadin_at_the_very_end_is_dropped", "x\xff", "x"},
        last_output_case{"more_than_one_run", std::string(20000, 'r'), std::string(20000, 'r')}),
    [](const testing::TestParamInfo<last_output_case>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Transfers

TEST_F(tarvik_program, receives_a_file_into_the_working_directory)
{
    // 600 bytes make two full blocks of 256 and a last one of 88, which the counts below follow.
    const std::string data = test_support::every_byte_value(600);
    tarvik_host::transfer_report report;
    start_host([&](host_session& host) {
        host.write("before\r\n");
        report = program_tests::push_named(host, "REPORT.TXT", data);
        host.write("after");
    });
    auto client = start({pipe_argument()});
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, tarvik_host::transfer_end::acked) << tarvik_host::describe(report);
    EXPECT_TRUE(same_bytes(read_file("REPORT.TXT"), data));
    EXPECT_EQ(shown(client->output()),
              shown(connected + "before\r\n" + "\r\nReceiving \"REPORT.TXT\":\r\n\r\n\r\n" +
                    "Bytes Received: 256\rBytes Received: 512\rBytes Received: 600\r" + "after" + broken_pipe));
}

// A name that exists gets '$' for the first character of its last
// component, and the old file stays as it was.
TEST_F(tarvik_program, received_name_that_exists_is_renamed_in_its_last_component)
{
    std::filesystem::create_directory(path_of("SUB"));
    write_file("SUB/REPORT.TXT", "old contents");
    // The replacement name is taken as well. It is not renamed again but overwritten, and because
    // the old text is longer, any remainder of it would show in the comparison with "new".
    write_file("SUB/$EPORT.TXT", "an older copy, longer than the new data");
    tarvik_host::transfer_report report;
    // The host names the file with a backslash, and the client must find it in the directory SUB.
    // Its messages keep the backslash.
    start_host([&](host_session& host) { report = program_tests::push_named(host, "SUB\\REPORT.TXT", "new"); });
    auto client = start({pipe_argument()});
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, tarvik_host::transfer_end::acked) << tarvik_host::describe(report);
    EXPECT_EQ(read_file("SUB/REPORT.TXT"), "old contents");
    EXPECT_EQ(read_file("SUB/$EPORT.TXT"), "new");
    EXPECT_EQ(shown(client->output()),
              shown(connected + "\r\n File exists! Renaming target to SUB\\$EPORT.TXT\r\n\r\n" +
                    "\r\nReceiving \"SUB\\$EPORT.TXT\":\r\n\r\n\r\n" + "Bytes Received: 3\r" + broken_pipe));
}

TEST_F(tarvik_program, sends_a_file_from_the_working_directory)
{
    // Counts down from 255 to 0 and then from 255 to 212, so the file holds NUL, 0x0C and 0xFF,
    // which must arrive unchanged within a transfer.
    std::string data;
    for (int i = 0; i < 300; ++i)
        data += static_cast<char>(255 - i % 256);
    write_file("OUT.DAT", data);
    tarvik_host::pull_report report;
    start_host([&](host_session& host) {
        host.write("before");
        report = program_tests::pull_named(host, "OUT.DAT");
        host.write("after");
    });
    auto client = start({pipe_argument()});
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, tarvik_host::transfer_end::acked) << tarvik_host::describe(report);
    // 300 bytes are one full frame of 256 and one of 44. The closing text carries the total as
    // decimal digits, and the console shows that total twice.
    EXPECT_EQ(report.data_frames, 2u);
    EXPECT_TRUE(same_bytes(report.data, data));
    EXPECT_EQ(report.end_text, "300");
    EXPECT_EQ(shown(client->output()),
              shown(connected + "before" + "Bytes Sent: 256\rBytes Sent: 300\rBytes Sent: 300\r" + "after" +
                    broken_pipe));
}

TEST_F(tarvik_program, sending_a_missing_file_is_refused)
{
    tarvik_host::pull_report report;
    start_host([&](host_session& host) {
        report = program_tests::pull_named(host, "NOFILE.DAT");
        // Shown after the error, this proves that a refused transfer leaves the session usable.
        host.write("after");
    });
    auto client = start({pipe_argument()});
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, tarvik_host::transfer_end::client_cancelled) << tarvik_host::describe(report);
    EXPECT_EQ(shown(client->output()),
              shown(connected + "\r\n Error 2 opening file \"NOFILE.DAT\"\r\n\r\n" + "after" + broken_pipe));
}

// ---------------------------------------------------------------------------
// The terminal

TEST_F(tarvik_program, terminal_mode_while_connected)
{
    event checked;
    start_host([&](host_session& host) {
        host.write("ready");
        // Keeps the pipe open until the settings have been read, since the client puts them back
        // when the host goes.
        ASSERT_TRUE(checked.wait());
    });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "ready"));
    termios now = client->settings_now();
    checked.set();
    EXPECT_EQ(now.c_lflag & ECHO, 0u);
    EXPECT_EQ(now.c_lflag & ICANON, 0u);
    // Signals stay on so that Ctrl-C still interrupts, while the suspend and quit characters are
    // disabled so that Ctrl-Z and Ctrl-backslash reach the host as keys. Without IXON, Ctrl-S and
    // Ctrl-Q do too, and without ICRNL a carriage return stays 0x0D. With OPOST off, line ends
    // from the host are shown unchanged.
    EXPECT_NE(now.c_lflag & ISIG, 0u);
    EXPECT_EQ(now.c_iflag & (IXON | ICRNL), 0u);
    EXPECT_EQ(now.c_oflag & OPOST, 0u);
    EXPECT_EQ(now.c_cc[VSUSP], _POSIX_VDISABLE);
    EXPECT_EQ(now.c_cc[VQUIT], _POSIX_VDISABLE);
    EXPECT_NE(now.c_cc[VINTR], _POSIX_VDISABLE);
    expect_ended(*client, 0);
    EXPECT_TRUE(wait_host());
}

// The two places where a connected client can be blocked when the signal comes; both have to let
// go of it.
enum class waiting_in { pipe_read, key_request };

struct ending_case {
    const char* name;
    int signal_number;  // sent to the client, or 0
    const char* typed;  // typed into its terminal instead
};

void PrintTo(const ending_case& c, std::ostream* out) { *out << c.name; }
void PrintTo(waiting_in where, std::ostream* out) { *out << (where == waiting_in::key_request ? "key request" : "pipe read"); }

class tarvik_ending
    : public tarvik_program,
      public testing::WithParamInterface<std::tuple<ending_case, waiting_in>> {};

// An ending signal while connected: status 0, the terminal as it was.
TEST_P(tarvik_ending, restores_the_terminal)
{
    const auto& [c, where] = GetParam();
    tarvik_host::bytes_read rest;
    // where is a structured binding, so the lambda takes a copy of its own under the same name.
    start_host([&, where = where](host_session& host) {
        host.write(where == waiting_in::key_request ? "ready\xff\x01" : "ready");
        rest = host.read_to_end(wait_limit);
    });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected + "ready"));
    // The settings must differ at this point, or finding them unchanged at the end would prove
    // nothing.
    ASSERT_FALSE(test_support::same_terminal_settings(client->settings_before(), client->settings_now()));
    if (c.signal_number != 0)
        client->send_signal(c.signal_number);
    else
        client->type(c.typed);
    expect_ended(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(rest.status, io_status::peer_closed);
    // No byte may reach the host. For the typed Ctrl-C this shows that it acted as an interrupt
    // and was not sent as a key, even with a request open.
    EXPECT_EQ(shown(rest.bytes), shown(""));
    EXPECT_EQ(shown(client->output()), shown(connected + "ready"));
}

// Five endings in two places make ten tests.
INSTANTIATE_TEST_SUITE_P(
    signals, tarvik_ending,
    testing::Combine(testing::Values(ending_case{"sigterm", SIGTERM, nullptr}, ending_case{"sigint", SIGINT, nullptr},
                                     ending_case{"sighup", SIGHUP, nullptr}, ending_case{"sigquit", SIGQUIT, nullptr},
                                     ending_case{"ctrl_c_typed", 0, "\x03"}),
                     testing::Values(waiting_in::pipe_read, waiting_in::key_request)),
    [](const testing::TestParamInfo<std::tuple<ending_case, waiting_in>>& info) {
        // Joins both parts into names such as sigterm_in_key_request. GoogleTest needs them unique
        // and made of letters, digits and underscores.
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == waiting_in::key_request ? "_in_key_request" : "_in_pipe_read");
    });

}  // namespace
