// The two-thread relay and its keyboard source driven through the scripted
// stand-in of the platform calls.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <string>
#include <vector>

#include "arrived_runs.h"
#include "tarvik2/keyboard_source.h"
#include "tarvik2/relay.h"
#include "scripted_platform.h"
#include "startup.h"
#include "transfer.h"

namespace {

const program_texts TEST_TEXTS = {"\r\nTARVIK2 version 1.00C", "notice\r\n", "Syntax:  TARVIK2  pipename\r\n"};
const std::string CONNECTED = "\r\nTARVIK2 version 1.00C\r\nnotice\r\n\r\nPipe Connected!\r\n";
char PROGRAM[] = "tarvik2";
char PIPE_NAME[] = "\\\\.\\PIPE\\test";

scripted::child_result run_client()
{
    return scripted::run_in_child([] {
        char* argv[] = {PROGRAM, PIPE_NAME, nullptr};
        start_program(2, argv, TEST_TEXTS, run_relay);
    });
}

// The host says nothing more until the process ends.
void host_stays_quiet()
{
    scripted::set_pipe_feed([](const scripted::pipe_feed_view&) {
        scripted::wait_for_pipe_bytes(SIZE_MAX);
        return std::vector<scripted::pipe_item>{};
    });
}

// The host waits for n key bytes, then closes.
void host_closes_after_keys(size_t n)
{
    scripted::set_pipe_feed([n](const scripted::pipe_feed_view&) {
        scripted::wait_for_pipe_bytes(n);
        return std::vector<scripted::pipe_item>{};
    });
}

class tarvik2_relay_scripted : public testing::Test {
protected:
    scripted::session session_;
};

struct host_case {
    const char* what;
    std::vector<scripted::pipe_item> items;
    USHORT final_result;
    std::string shown;
    std::vector<ULONG> pipe_thread_sleeps;
};

TEST_F(tarvik2_relay_scripted, pipe_thread_results_and_host_bytes)
{
    using namespace scripted;
    const std::string broken = "Broken Pipe!\r\n";
    const host_case cases[] = {
        {"busy pauses", {byte_item('A'), result_item(231), byte_item('B')}, 109, "AB" + broken, {500}},
        {"no data and empty reads go on", {result_item(232), empty_item(), more_data_item('C')}, 109, "C" + broken,
         {}},
        {"bad pipe", {}, 230, "Bad Pipe!\r\n", {}},
        {"disconnected", {}, 233, "Pipe Disconnected!\r\n", {}},
        {"form feed", byte_items("A\x0c" "B"), 109, "A\033[2JB" + broken, {}},
        {"key request dropped", byte_items("A\xff\x01" "B"), 109, "AB" + broken, {}},
        {"leadin and form feed dropped", byte_items("\xff\x0c" "B"), 109, "B" + broken, {}},
        {"leadin twice, then an ordinary byte", byte_items("\xff\xff\x02"), 109, "\x02" + broken, {}},
        {"unlisted command dropped", byte_items("\xff" "AB"), 109, "B" + broken, {}},
        {"failed command read drops the command", {byte_item(0xFF), result_item(5), byte_item('Z')}, 109,
         "Z" + broken, {}},
    };
    for (const host_case& c : cases) {
        reset();
        add_pipe_items(c.items);
        set_pipe_final_result(c.final_result);
        child_result result = run_client();
        ASSERT_EQ(result.end, child_end::dos_exit) << c.what << ": " << describe(result);
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_EQ(escape(result.rec.stdout_bytes()), escape(CONNECTED + c.shown)) << c.what;
        std::vector<ULONG> sleeps;
        for (ULONG ms : result.rec.sleeps) {
            if (ms != 1500)
                sleeps.push_back(ms);
        }
        EXPECT_EQ(sleeps, c.pipe_thread_sleeps) << c.what;
    }
}

TEST_F(tarvik2_relay_scripted, what_has_arrived_goes_out_in_runs_up_to_each_special_byte)
{
    using namespace scripted;
    for (const run_case& c : arrived_run_cases({})) {
        reset();
        add_pipe_items(c.items);
        add_pipe_peek_result(ERROR_BAD_PIPE, c.failing_peeks);
        child_result result = run_client();
        ASSERT_EQ(result.end, child_end::dos_exit) << c.what << ": " << describe(result);
        EXPECT_EQ(host_writes(result.rec), c.writes) << c.what;
        EXPECT_EQ(result.rec.pipe_read_counts, c.read_counts) << c.what;
    }
}

TEST_F(tarvik2_relay_scripted, a_command_right_after_a_run_is_carried_out)
{
    using namespace scripted;
    add_pipe_bytes("ab\xff\x01" "c");
    child_result result = run_client();
    ASSERT_EQ(result.end, child_end::dos_exit) << describe(result);
    EXPECT_EQ(host_writes(result.rec), (std::vector<std::string>{"ab", "c", "Broken Pipe!", "\r\n"}))
        << "the key request is dropped";

    // A transfer right behind a run runs in the critical section, after the
    // run is on the console; the byte after the command is the transfer's
    // (here the host cancels at once).
    reset();
    add_pipe_bytes("ab\xff\x02\x18" "c");
    result = run_client();
    ASSERT_EQ(result.end, child_end::dos_exit) << describe(result);
    EXPECT_EQ(host_writes(result.rec), (std::vector<std::string>{"ab", "\r\n<< HOST CANCELLED! >>\r\n", "\r\n", "c",
                                                                  "Broken Pipe!", "\r\n"}));
    std::vector<std::string> order =
        result.rec.calls_starting_with({"DosWrite 1 \"ab\"", "DosEnterCritSec", "DosWrite 5", "DosExitCritSec"});
    // The last hold is the end's: the thread that tells the lost pipe keeps
    // the section until the process has ended.
    EXPECT_EQ(order, (std::vector<std::string>{"DosWrite 1 \"ab\"", "DosEnterCritSec", "DosWrite 5 \"\\x05\"",
                                               "DosExitCritSec", "DosEnterCritSec"}));
}

TEST_F(tarvik2_relay_scripted, read_error_clears_the_flag_and_the_process_ends)
{
    scripted::add_pipe_bytes("hi");
    scripted::set_pipe_final_result(5);
    // No key is ever typed: the keyboard thread waits in KbdCharIn until the
    // main thread ends the process.
    scripted::child_result result = run_client();
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(scripted::escape(result.rec.stdout_bytes()),
              scripted::escape(CONNECTED + "hiError 5 reading named pipe\r\n\r\n"));
}

TEST_F(tarvik2_relay_scripted, thread_starts_carry_the_pipe_handle_and_stack)
{
    scripted::add_keys("a");
    host_closes_after_keys(1);
    scripted::child_result result = run_client();
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    ASSERT_EQ(result.rec.thread_starts.size(), 2u);
    for (const scripted::thread_start& start : result.rec.thread_starts) {
        EXPECT_TRUE(start.stack_given);
        EXPECT_EQ(start.stack_size, 0x3000u);
        EXPECT_EQ(start.argument, scripted::PIPE_HANDLE);
        EXPECT_NE(start.id, -1);
    }
}

struct thread_failure_case {
    unsigned failing_start;
    std::string message;
    size_t starts;
};

TEST_F(tarvik2_relay_scripted, thread_start_failures)
{
    const thread_failure_case cases[] = {
        {1,
         "Thread allocation failure: "
         "inpipe_thread_id=_beginthread(inpipe_thread,inpipe_thread_stack,INPIPE_THREAD_STACK,0L);\r\n",
         1},
        {2,
         "Thread allocation failure: "
         "outpipe_thread_id=_beginthread(outpipe_thread,outpipe_thread_stack,OUTPIPE_THREAD_STACK,0L);\r\n",
         2},
    };
    for (const thread_failure_case& c : cases) {
        scripted::reset();
        scripted::fail_thread_start(c.failing_start);
        host_stays_quiet();
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
        EXPECT_EQ(result.exit_status, 0);
        EXPECT_EQ(result.rec.stdout_bytes(), CONNECTED + c.message);
        EXPECT_EQ(result.rec.count("_beginthread 5"), c.starts);
    }
}

struct keyboard_write_case {
    const char* what;
    std::vector<USHORT> results;
    std::string shown;
};

TEST_F(tarvik2_relay_scripted, keyboard_thread_write_results)
{
    const keyboard_write_case cases[] = {
        {"no data ends the relay", {232}, "Error 232 writing to named pipe\r\n\r\n"},
        {"more data is success", {234, 0}, "Broken Pipe!\r\n"},
        {"other error ends the relay", {87}, "Error 87 writing to named pipe\r\n\r\n"},
        {"broken", {109}, "Broken Pipe!\r\n"},
        {"bad", {230}, "Bad Pipe!\r\n"},
        {"disconnected", {233}, "Pipe Disconnected!\r\n"},
    };
    for (const keyboard_write_case& c : cases) {
        scripted::reset();
        scripted::add_keys("ab");
        for (USHORT r : c.results)
            scripted::add_pipe_write_result(r);
        if (c.results.size() == 2)
            host_closes_after_keys(1);
        else
            host_stays_quiet();
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << c.what << ": " << scripted::describe(result);
        EXPECT_EQ(result.exit_status, 0) << c.what;
        EXPECT_EQ(scripted::escape(result.rec.stdout_bytes()), scripted::escape(CONNECTED + c.shown)) << c.what;
    }
}

TEST_F(tarvik2_relay_scripted, busy_write_loses_the_keystroke_and_pauses)
{
    scripted::add_keys("ab");
    scripted::add_pipe_write_result(231);
    host_closes_after_keys(1);
    scripted::child_result result = run_client();
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    ASSERT_EQ(result.rec.pipe_writes.size(), 2u);
    EXPECT_EQ(result.rec.pipe_writes[0].bytes, "a");
    EXPECT_EQ(result.rec.pipe_writes[1].bytes, "b");
    EXPECT_EQ(result.rec.pipe_bytes(), "b");
    EXPECT_EQ(result.rec.count("DosSleep 500"), 1u);
}

struct keystroke_case {
    const char* what;
    std::vector<KBDKEYINFO> keys;
    std::string sent;
    size_t pauses;  // of 133 ms, one per dropped keystroke
};

KBDKEYINFO key(UCHAR character, UCHAR scan, UCHAR status = 0x40)
{
    KBDKEYINFO k{};
    k.chChar = character;
    k.chScan = scan;
    k.fbStatus = status;
    return k;
}

TEST_F(tarvik2_relay_scripted, keystrokes_as_they_are_sent)
{
    const keystroke_case cases[] = {
        {"letters", {key('h', 0x23), key('i', 0x17)}, "hi", 0},
        {"empty record becomes carriage return", {key(0, 0)}, "\r", 0},
        {"nothing delivered becomes carriage return", {key('x', 0x2D, 0)}, "\r", 0},
        {"Home and grey Home", {key(0, 0x47), key(0xE0, 0x47)}, "\x11\x11", 0},
        {"F1 dropped", {key(0, 0x3B), key('z', 0x2C)}, "z", 1},
        {"grey unmapped key dropped", {key(0xE0, 0x77), key('z', 0x2C)}, "z", 1},
        {"the character 0xE0 (scan code 0) is sent", {key(0xE0, 0), key(0x85, 0)}, "\xe0\x85", 0},
        {"keypad 7 with Num Lock is plain", {key('7', 0x47)}, "7", 0},
    };
    for (const keystroke_case& c : cases) {
        scripted::reset();
        for (const KBDKEYINFO& k : c.keys)
            scripted::add_key(k.chChar, k.chScan, k.fbStatus);
        host_closes_after_keys(c.sent.size());
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << c.what << ": " << scripted::describe(result);
        EXPECT_EQ(scripted::escape(result.rec.pipe_bytes()), scripted::escape(c.sent)) << c.what;
        EXPECT_EQ(result.rec.count("DosSleep 133"), c.pauses) << c.what;
    }
}

TEST_F(tarvik2_relay_scripted, transfer_holds_the_critical_section)
{
    // The host asks for a file it never sends: the transfer is cut short by
    // the end of the pipe, inside the section.
    scripted::add_pipe_bytes("\xff\x02");
    scripted::child_result result = run_client();
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    std::vector<std::string> calls =
        result.rec.calls_starting_with({"DosEnterCritSec", "DosExitCritSec", "DosWrite 5"});
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[0], "DosEnterCritSec");
    EXPECT_EQ(calls[1], "DosWrite 5 \"\\x05\"");
    EXPECT_EQ(calls[2], "DosExitCritSec");
}

// The keyboard source on its own, with standard input not a device.
struct redirected_case {
    const char* what;
    USHORT type;
    USHORT query_result;
};

TEST_F(tarvik2_relay_scripted, redirected_input_is_sent_raw)
{
    const redirected_case cases[] = {
        {"file", HANDTYPE_FILE, NO_ERROR},
        {"pipe", HANDTYPE_PIPE, NO_ERROR},
        {"device with further bits", HANDTYPE_DEVICE | 0x8000, NO_ERROR},
    };
    for (const redirected_case& c : cases) {
        scripted::reset();
        scripted::set_stdin_type(c.type, c.query_result);
        scripted::add_stdin_bytes(std::string("ab\0\xe0", 4));
        host_closes_after_keys(4);
        scripted::child_result result = run_client();
        ASSERT_EQ(result.end, scripted::child_end::dos_exit) << c.what << ": " << scripted::describe(result);
        EXPECT_EQ(scripted::escape(result.rec.pipe_bytes()), scripted::escape(std::string("ab\r\xe0", 4))) << c.what;
        EXPECT_EQ(result.rec.count("KbdCharIn wait"), 0u) << c.what;
    }
}

TEST_F(tarvik2_relay_scripted, keyboard_source_reads_and_adjusts_standard_input)
{
    scripted::set_stdin_type(HANDTYPE_FILE);
    scripted::set_handle_state(0, 0xFFFF);
    scripted::add_stdin_bytes("ab");
    scripted::child_result result = scripted::run_in_child([] {
        UCHAR first = translate_key();
        UCHAR second = translate_key();
        USHORT written = 0;
        DosWrite(1, &first, 1, &written);
        DosWrite(1, &second, 1, &written);
        // At the end of the input every pass pauses and tries again.
        scripted::set_stdin_type(HANDTYPE_FILE);
        std::thread([] {
            scripted::wait_for_call("DosSleep 133", 3);
            DosExit(1, 0);
        }).detach();
        translate_key();
    });
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    EXPECT_EQ(result.rec.stdout_bytes(), "ab");
    EXPECT_EQ(result.rec.states_set, (std::vector<std::pair<HFILE, USHORT>>{{0, 0x6080}}));
    EXPECT_GE(result.rec.count("DosQHandType 0"), 3u) << "queried on every call";
    std::vector<std::string> reads = result.rec.calls_starting_with({"DosBufReset 0", "DosRead 0"});
    ASSERT_GE(reads.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(reads.begin(), reads.begin() + 3),
              (std::vector<std::string>{"DosBufReset 0", "DosRead 0", "DosBufReset 0"}));
}

TEST_F(tarvik2_relay_scripted, failed_handle_query_reads_the_keyboard)
{
    scripted::set_stdin_type(HANDTYPE_FILE, ERROR_INVALID_HANDLE);
    scripted::add_stdin_bytes("s");
    scripted::add_keys("k");
    host_closes_after_keys(1);
    scripted::child_result result = run_client();
    ASSERT_EQ(result.end, scripted::child_end::dos_exit) << scripted::describe(result);
    EXPECT_EQ(result.rec.pipe_bytes(), "k");
}

}  // namespace
