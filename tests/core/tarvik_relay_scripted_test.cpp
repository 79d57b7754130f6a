// The single-task relay driven through the scripted stand-in of the platform
// calls, for the results that no real socket gives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arrived_runs.h"
#include "tarvik/relay.h"
#include "scripted_platform.h"
#include "startup.h"
#include "transfer.h"

namespace {

const program_texts TEST_TEXTS = {"\r\nTARVIK version 1.01C", "notice\r\n", "Syntax:  TARVIK  pipename\r\n"};
const std::string BANNER = "\r\nTARVIK version 1.01C\r\nnotice\r\n\r\n";
const std::string CONNECTED = BANNER + "Pipe Connected!\r\n";
char PROGRAM[] = "tarvik";
char PIPE_NAME[] = "\\\\.\\PIPE\\test";

scripted::child_result run_client()
{
    return scripted::run_in_child([] {
        char* argv[] = {PROGRAM, PIPE_NAME, nullptr};
        start_program(2, argv, TEST_TEXTS, run_relay);
    });
}

class tarvik_relay_scripted : public testing::Test {
protected:
    scripted::session session_;
};

struct read_case {
    const char* what;
    std::vector<scripted::pipe_item> items;
    USHORT final_result;
    std::string shown;  // after "Pipe Connected!"
    std::vector<ULONG> sleeps;
};

TEST_F(tarvik_relay_scripted, read_results_and_host_bytes)
{
    using namespace scripted;
    const std::string broken = "Broken Pipe!\r\n";
    const read_case cases[] = {
        {"busy pauses, then reads on", {byte_item('A'), result_item(231), byte_item('B')}, 109, "AB" + broken, {500}},
        {"no data and empty reads retry at once",
         {byte_item('A'), result_item(232), empty_item(), more_data_item('B')}, 109, "AB" + broken, {}},
        {"bad pipe", {byte_item('A')}, 230, "ABad Pipe!\r\n", {}},
        {"pipe disconnected", {}, 233, "Pipe Disconnected!\r\n", {}},
        {"any other read error", {byte_item('x')}, 5, "xError 5 reading named pipe\r\n\r\n", {}},
        {"form feed clears the screen", byte_items("A\x0c" "B"), 109, "A\033[2JB" + broken, {}},
        {"control bytes and escapes pass unchanged", byte_items(std::string("\r\n\a\033[1m\0", 9)), 109,
         std::string("\r\n\a\033[1m\0", 9) + broken, {}},
        {"leadin before a plain byte shows the byte", byte_items("\xff" "A"), 109, "A" + broken, {}},
        {"leadin twice shows one 0xFF", byte_items("\xff\xff" "B"), 109, "\xff" "B" + broken, {}},
        {"leadin before a form feed clears the screen", byte_items("\xff\x0c"), 109, "\033[2J" + broken, {}},
        {"command byte that is slow to come", {byte_item(0xFF), result_item(232), empty_item(), byte_item('C')},
         109, "C" + broken, {}},
        {"command byte lost with the pipe", {byte_item('A'), byte_item(0xFF)}, 109, "A" + broken, {}},
        {"command byte read fails otherwise", {byte_item(0xFF)}, 230, "Bad Pipe!\r\n", {}},
        // A lost pipe with bytes behind the failed read (a joined key write
        // that failed is reported by the next read): they are shown first,
        // as the loop shows them, without waiting for what has yet to come.
        {"a lost pipe shows what arrived behind the failure",
         {byte_item('A'), result_item(109), byte_item('B'), byte_item(0x0C), byte_item(0xFF), byte_item('C'),
          arrival_item(), byte_item('D')},
         109, "AB\033[2JC" + broken, {}},
        {"a lost pipe's last output stops at a transfer command",
         {result_item(233), byte_item('B'), byte_item(0xFF), byte_item(0x03), byte_item('C')}, 109,
         "BPipe Disconnected!\r\n", {}},
        {"any other failure shows nothing behind it",
         {result_item(5), byte_item('B')}, 109, "Error 5 reading named pipe\r\n\r\n", {}},
    };
    for (const read_case& c : cases) {
        reset();
        add_pipe_items(c.items);
        set_pipe_final_result(c.final_result);
        child_result result = run_client();
        ASSERT_EQ(result.end, child_end::dos_exit) << c.what << ": " << describe(result);
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_EQ(escape(result.rec.stdout_bytes()), escape(CONNECTED + c.shown)) << c.what;
        EXPECT_EQ(result.rec.sleeps, c.sleeps) << c.what;
        EXPECT_TRUE(result.rec.pipe_writes.empty()) << c.what;
    }
}

TEST_F(tarvik_relay_scripted, what_has_arrived_goes_out_in_runs_up_to_each_special_byte)
{
    using namespace scripted;
    for (const run_case& c : arrived_run_cases({"A"})) {
        reset();
        add_pipe_items(c.items);
        add_pipe_peek_result(ERROR_BAD_PIPE, c.failing_peeks);
        child_result result = run_client();
        ASSERT_EQ(result.end, child_end::dos_exit) << c.what << ": " << describe(result);
        EXPECT_EQ(host_writes(result.rec), c.writes) << c.what;
        EXPECT_EQ(result.rec.pipe_read_counts, c.read_counts) << c.what;
    }
}

TEST_F(tarvik_relay_scripted, a_command_right_after_a_run_is_carried_out)
{
    using namespace scripted;
    // A key request right behind a run: the run is on the console before
    // the key is asked for.
    add_pipe_bytes("ab\xff\x01" "c");
    add_key('k', 0x25);
    child_result result = run_client();
    ASSERT_EQ(result.end, child_end::dos_exit) << describe(result);
    EXPECT_EQ(result.rec.pipe_bytes(), "k");
    EXPECT_EQ(host_writes(result.rec), (std::vector<std::string>{"ab", "c", "Broken Pipe!", "\r\n"}));
    std::vector<std::string> order = result.rec.calls_starting_with({"DosWrite 1 \"ab\"", "KbdCharIn"});
    EXPECT_EQ(order, (std::vector<std::string>{"DosWrite 1 \"ab\"", "KbdCharIn wait"}));

    // A transfer right behind a run: the byte after the command is the
    // transfer's (here the host cancels at once), not the console's.
    reset();
    add_pipe_bytes("ab\xff\x02\x18" "c");
    result = run_client();
    ASSERT_EQ(result.end, child_end::dos_exit) << describe(result);
    EXPECT_EQ(result.rec.pipe_bytes(), "\x05") << "ENQ";
    EXPECT_EQ(host_writes(result.rec), (std::vector<std::string>{"ab", "\r\n<< HOST CANCELLED! >>\r\n", "\r\n", "c",
                                                                  "Broken Pipe!", "\r\n"}));
}

struct key_case {
    const char* what;
    std::vector<KBDKEYINFO> keys;
    std::string sent;
};

KBDKEYINFO key(UCHAR character, UCHAR scan)
{
    KBDKEYINFO k{};
    k.chChar = character;
    k.chScan = scan;
    k.fbStatus = 0x40;
    return k;
}

TEST_F(tarvik_relay_scripted, key_request_sends_one_translated_key)
{
    const key_case cases[] = {
        {"letter", {key('x', 0x2D)}, "x"},
        {"Home", {key(0, 0x47)}, "\x11"},
        {"grey Delete", {key(0xE0, 0x53)}, "\x07"},
        {"F1 is skipped, then a letter", {key(0, 0x3B), key('q', 0x10)}, "q"},
        {"Ctrl+Home is skipped", {key(0, 0x77), key(0, 0x48)}, "\x17"},
        {"unmapped grey key sends 0xE0", {key(0xE0, 0x77)}, "\xe0"},
        {"the character 0xE0 (scan code 0)", {key(0xE0, 0)}, "\xe0"},
        {"empty record is skipped", {key(0, 0), key('\r', 0x1C)}, "\r"},
    };
    for (const key_case& c : cases) {
        scripted::reset();
        scripted::add_pipe_bytes("\xff\x01" "A");
        for (const KBDKEYINFO& k : c.keys)
            scripted::add_key(k.chChar, k.chScan, k.fbStatus);
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << c.what << ": " << scripted::describe(result);
        EXPECT_EQ(scripted::escape(result.rec.pipe_bytes()), scripted::escape(c.sent)) << c.what;
        EXPECT_EQ(result.rec.pipe_writes.size(), 1u) << c.what;
        EXPECT_EQ(result.rec.key_waits, std::vector<USHORT>(c.keys.size(), KBD_UNTIL_KEY)) << c.what;
        EXPECT_EQ(scripted::escape(result.rec.stdout_bytes()), scripted::escape(CONNECTED + "ABroken Pipe!\r\n"))
            << c.what;
    }
}

struct key_write_case {
    const char* what;
    std::vector<USHORT> results;
    std::string shown;
    size_t pause_count;
};

TEST_F(tarvik_relay_scripted, key_write_results)
{
    const key_write_case cases[] = {
        {"busy three times, then sent", {231, 231, 231, 0}, "ABroken Pipe!\r\n", 3},
        {"busy ten times", std::vector<USHORT>(10, 231), "Error 231 writing to pipe after 10 attempts\r\n",
         10},
        // The host has gone: the "A" it wrote before is shown first.
        {"broken", {109}, "ABroken Pipe!\r\n", 0},
        {"bad", {230}, "ABad Pipe!\r\n", 0},
        {"disconnected", {233}, "APipe Disconnected!\r\n", 0},
        {"no data ends the relay", {232}, "Error 232 writing to named pipe\r\n\r\n", 0},
        {"more data ends the relay", {234}, "Error 234 writing to named pipe\r\n\r\n", 0},
        {"other error ends the relay", {5}, "Error 5 writing to named pipe\r\n\r\n", 0},
    };
    for (const key_write_case& c : cases) {
        scripted::reset();
        scripted::add_pipe_bytes("\xff\x01" "A");
        scripted::add_key('k', 0x25);
        for (USHORT r : c.results)
            scripted::add_pipe_write_result(r);
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << c.what << ": " << scripted::describe(result);
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_EQ(scripted::escape(result.rec.stdout_bytes()), scripted::escape(CONNECTED + c.shown)) << c.what;
        EXPECT_EQ(result.rec.sleeps, std::vector<ULONG>(c.pause_count, 500)) << c.what;
        EXPECT_EQ(result.rec.pipe_writes.size(), c.results.size()) << c.what;
        for (const scripted::write_call& w : result.rec.pipe_writes)
            EXPECT_EQ(w.bytes, "k") << c.what << ": the same key every time";
        EXPECT_EQ(result.rec.count("KbdCharIn wait"), 1u) << c.what;
    }
}

struct open_case {
    const char* what;
    USHORT result;
    std::string shown;
};

TEST_F(tarvik_relay_scripted, open_results)
{
    const open_case cases[] = {
        {"busy", 231, "Pipe Busy.\r\n"},
        {"missing", 2, "Error 2 opening named pipe \"\\\\.\\PIPE\\test\"\r\n\r\n"},
        {"remote", 53, "Error 53 opening named pipe \"\\\\.\\PIPE\\test\"\r\n\r\n"},
        {"denied", 5, "Error 5 opening named pipe \"\\\\.\\PIPE\\test\"\r\n\r\n"},
    };
    for (const open_case& c : cases) {
        scripted::reset();
        scripted::add_pipe_open_result(c.result);
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << c.what << ": " << scripted::describe(result);
        EXPECT_EQ(result.exit_status, 1) << c.what;
        EXPECT_EQ(scripted::escape(result.rec.stdout_bytes()), scripted::escape(BANNER + c.shown)) << c.what;
        EXPECT_EQ(result.rec.count("DosOpen \"\\\\\\\\.\\\\PIPE\\\\test\" 0x0001 0x0042"), 1u)
            << c.what << ": opened once, read-write, deny none";
        EXPECT_EQ(result.rec.count("DosRead 5"), 0u) << c.what;
    }
}

TEST_F(tarvik_relay_scripted, open_error_shows_a_long_name_whole)
{
    static std::string name = "\\\\.\\PIPE\\" + std::string(300, 'n');
    scripted::add_pipe_open_result(2);
    scripted::child_result result = scripted::run_in_child([] {
        char* argv[] = {PROGRAM, name.data(), nullptr};
        start_program(2, argv, TEST_TEXTS, run_relay);
    });
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    EXPECT_EQ(result.rec.stdout_bytes(), BANNER + "Error 2 opening named pipe \"" + name + "\"\r\n\r\n");
}

TEST_F(tarvik_relay_scripted, no_argument_shows_syntax_and_opens_nothing)
{
    scripted::child_result result = scripted::run_in_child([] {
        char* argv[] = {PROGRAM, nullptr};
        start_program(1, argv, TEST_TEXTS, run_relay);
    });
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.rec.stdout_bytes(),
              BANNER +
                  "Syntax:  TARVIK  pipename\r\n\r\n"
                  " where:  \"pipename\" is in the format of \\\\SERVER\\PIPE\\pipename\r\n"
                  "\r\n\r\n");
    EXPECT_EQ(result.rec.count("DosOpen"), 0u);
    // put_line is the text, then its line end, as two writes.
    EXPECT_EQ(result.rec.stdout_writes[0], "\r\nTARVIK version 1.01C");
    EXPECT_EQ(result.rec.stdout_writes[1], "\r\n");
}

}  // namespace
