// pipe_show_arrived against a real host socket, with the console captured
// in a file: what it shows, what it leaves to the next read, that it never
// waits, and that it does what a read of the bytes and a console write of
// them would.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bytes.h"
#include "console_capture.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

using test_support::pattern_bytes;
using test_support::same_bytes;

constexpr UCHAR LEADIN = 0xFF;
constexpr UCHAR FORM_FEED = 0x0C;

struct shown_run {
    USHORT result = 0xFFFF;
    USHORT count = 0xBEEF;
};

class show_arrived : public connected_pipe {
protected:
    void SetUp() override
    {
        connected_pipe::SetUp();
        ASSERT_TRUE(console.start((folder.path() / "console").string()));
    }

    void TearDown() override
    {
        console.stop();
        connected_pipe::TearDown();
    }

    shown_run show()
    {
        shown_run run;
        run.result = pipe_show_arrived(pipe, LEADIN, FORM_FEED, &run.count);
        return run;
    }

    // Shows until something has arrived and been shown (bounded, only
    // against a hang).
    shown_run show_when_arrived()
    {
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        shown_run run = show();
        while (run.result == NO_ERROR && run.count == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
            run = show();
        }
        return run;
    }

    UCHAR read_byte()
    {
        UCHAR byte = 0;
        USHORT count = 0;
        EXPECT_EQ(DosRead(pipe, &byte, 1, &count), NO_ERROR);
        EXPECT_EQ(count, 1);
        return byte;
    }

    void close_host_end()
    {
        ::close(host_end);
        host_end = -1;
    }

    test_support::console_capture console;
};

TEST_F(show_arrived, shows_what_arrived_up_to_a_stop_byte_and_leaves_that_to_the_next_read)
{
    ASSERT_TRUE(write_all(host_end, "abc\x0c" "def\xff\xff" "gh"));
    shown_run run = show_when_arrived();
    EXPECT_EQ(run.result, NO_ERROR);
    EXPECT_EQ(run.count, 3);
    EXPECT_EQ(show().count, 0) << "a form feed comes next";
    EXPECT_EQ(read_byte(), FORM_FEED);
    EXPECT_EQ(show().count, 3);
    EXPECT_EQ(show().count, 0) << "a leadin comes next";
    EXPECT_EQ(read_byte(), LEADIN);
    EXPECT_EQ(show().count, 0) << "another leadin";
    EXPECT_EQ(read_byte(), LEADIN);
    EXPECT_EQ(show().count, 2);
    EXPECT_EQ(console.shown(), "abcdefgh");
    // What one-byte writes put on the console between the runs stays in order.
    ASSERT_TRUE(write_all(host_end, "ij\x0c"));
    EXPECT_EQ(show_when_arrived().count, 2);
    USHORT written = 0;
    EXPECT_EQ(DosWrite(STANDARD_OUTPUT, "|", 1, &written), NO_ERROR);
    EXPECT_EQ(read_byte(), FORM_FEED);
    EXPECT_EQ(console.shown(), "ij|");
}

TEST_F(show_arrived, never_waits_for_bytes)
{
    auto started = std::chrono::steady_clock::now();
    shown_run run = show();
    EXPECT_EQ(run.result, NO_ERROR);
    EXPECT_EQ(run.count, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, wait_limit / 2) << "it waited";
    ASSERT_TRUE(write_all(host_end, "late"));
    EXPECT_EQ(show_when_arrived().count, 4);
    EXPECT_EQ(console.shown(), "late");
}

TEST_F(show_arrived, the_end_met_while_looking_is_the_next_reads_result)
{
    ASSERT_TRUE(write_all(host_end, "zz"));
    close_host_end();
    EXPECT_EQ(show_when_arrived().count, 2);
    for (int again = 0; again < 2; ++again) {
        shown_run end = show();
        EXPECT_EQ(end.result, NO_ERROR);
        EXPECT_EQ(end.count, 0);
    }
    UCHAR byte = 'x';
    USHORT count = 7;
    EXPECT_EQ(DosRead(pipe, &byte, 1, &count), ERROR_BROKEN_PIPE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(console.shown(), "zz");
}

TEST_F(show_arrived, long_output_goes_to_the_console_whole_and_in_order)
{
    // No stop byte in 3 MiB: many calls, each at most 65535 bytes, and many
    // of the layer's reads.
    std::string sent = pattern_bytes(3 * 1024 * 1024, 5);
    for (char& b : sent) {
        if (static_cast<UCHAR>(b) == LEADIN || static_cast<UCHAR>(b) == FORM_FEED)
            b = '.';
    }
    std::thread host_writer([&] { write_all(host_end, sent); });
    std::size_t taken = 0;
    while (taken < sent.size()) {
        shown_run run = show_when_arrived();
        ASSERT_EQ(run.result, NO_ERROR);
        ASSERT_GT(run.count, 0) << "at " << taken;
        taken += run.count;
    }
    host_writer.join();
    EXPECT_EQ(taken, sent.size());
    EXPECT_TRUE(same_bytes(console.shown(), sent));
}

TEST_F(show_arrived, what_it_showed_is_written_out_before_a_read_waits)
{
    // A short run stays in the console's buffer, a long one may leave at
    // once: either way it is out before the read waits. The host sends the
    // byte the read waits for only once the console file shows the run (or
    // when the time is up).
    for (std::size_t size : {std::size_t{5}, std::size_t{40000}}) {
        SCOPED_TRACE(size);
        std::string run_bytes(size, size < 100 ? 's' : 'l');
        ASSERT_TRUE(write_all(host_end, run_bytes));
        std::size_t taken = 0;
        while (taken < size)
            taken += show_when_arrived().count;
        std::thread watcher([&] {
            auto deadline = std::chrono::steady_clock::now() + wait_limit;
            bool seen = false;
            while (!(seen = console.all().find(run_bytes) != std::string::npos) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(seen) << "not written out before the wait";
            write_all(host_end, "!");
        });
        EXPECT_EQ(read_byte(), '!');
        watcher.join();
    }
    EXPECT_EQ(console.shown(), std::string(5, 's') + std::string(40000, 'l'));
}

TEST_F(show_arrived, a_held_pipe_write_leaves_first_and_its_failure_is_the_result)
{
    // The thread that looks at the pipe is its reader: its small writes are
    // held. They leave before any bytes are taken.
    EXPECT_EQ(show().count, 0);
    USHORT written = 0;
    ASSERT_EQ(DosWrite(pipe, "k", 1, &written), NO_ERROR);
    ASSERT_TRUE(write_all(host_end, "ab"));
    EXPECT_EQ(show_when_arrived().count, 2);
    EXPECT_EQ(host_reads(1), "k");

    // Held again, and the host is gone: the show fails as the read would,
    // and takes nothing.
    ASSERT_TRUE(write_all(host_end, "cd"));
    close_host_end();
    ASSERT_EQ(DosWrite(pipe, "l", 1, &written), NO_ERROR);
    shown_run failed = show_when_arrived();
    EXPECT_EQ(failed.result, ERROR_BROKEN_PIPE);
    EXPECT_EQ(failed.count, 0);
    EXPECT_EQ(read_byte(), 'c');
    EXPECT_EQ(console.shown(), "ab");
}

TEST_F(show_arrived, shows_nothing_of_what_is_no_pipe)
{
    for (HFILE handle : {HFILE{0}, HFILE{1}, HFILE{999}}) {
        SCOPED_TRACE(handle);
        USHORT count = 9;
        EXPECT_EQ(pipe_show_arrived(handle, LEADIN, FORM_FEED, &count), NO_ERROR);
        EXPECT_EQ(count, 0);
    }
}

}  // namespace
}  // namespace platform_test
