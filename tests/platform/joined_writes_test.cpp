// Joined pipe writes: small writes of the thread that reads the pipe are
// held and leave together. What a program can see of that: every byte
// arrives, in order, before that thread waits, whatever thread or call
// comes next; and a failed send is reported by a later read or write.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "bytes.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

using test_support::pattern_bytes;
using test_support::same_bytes;

class joined_writes : public connected_pipe {
protected:
    USHORT write(const std::string& bytes)
    {
        USHORT written = 0;
        USHORT result = DosWrite(pipe, bytes.data(), static_cast<USHORT>(bytes.size()), &written);
        if (result == NO_ERROR) {
            EXPECT_EQ(written, bytes.size());
        }
        return result;
    }

    // Reads one byte: the calling thread becomes the pipe's reader, whose
    // writes are held.
    char read_byte(USHORT expected = NO_ERROR)
    {
        char byte = 0;
        USHORT count = 0;
        EXPECT_EQ(DosRead(pipe, &byte, 1, &count), expected);
        return byte;
    }

    // From now on the client's sends fail (EPIPE); the host can still write.
    void host_stops_reading() { ASSERT_EQ(::shutdown(host_end, SHUT_RD), 0); }
};

TEST_F(joined_writes, a_frame_in_four_writes_arrives_whole_before_the_answer_is_read)
{
    const std::string payload = pattern_bytes(256, 7);
    const std::string frame = std::string("\x02\x00\x01", 3) + payload + "\x5a";
    std::thread host_side([&] {
        ASSERT_TRUE(write_all(host_end, "g"));
        EXPECT_EQ(host_reads(frame.size()), frame);
        write_all(host_end, "\x06");
    });
    EXPECT_EQ(read_byte(), 'g');
    ASSERT_EQ(write(frame.substr(0, 1)), NO_ERROR);
    ASSERT_EQ(write(frame.substr(1, 2)), NO_ERROR);
    ASSERT_EQ(write(payload), NO_ERROR);
    ASSERT_EQ(write(frame.substr(frame.size() - 1)), NO_ERROR);
    EXPECT_EQ(read_byte(), '\x06') << "the answer to the frame";
    host_side.join();
}

TEST_F(joined_writes, writes_of_every_size_arrive_in_order)
{
    // Sizes below, at and above what fits the held bytes.
    std::string sent;
    std::string got;
    std::thread host_side([&] {
        ASSERT_TRUE(write_all(host_end, "g"));
        EXPECT_TRUE(read_to_end(host_end, &got));
    });
    read_byte();
    unsigned seed = 1;
    for (std::size_t size : {1, 2, 1, 300, 1, 4095, 4096, 4097, 1, 1, 20000, 1, 3, 1023}) {
        std::string piece = pattern_bytes(size, ++seed);
        ASSERT_EQ(write(piece), NO_ERROR) << size;
        sent += piece;
    }
    ASSERT_EQ(DosClose(pipe), NO_ERROR) << "the close sends what is held";
    pipe = 0;
    host_side.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(same_bytes(got, sent)) << "bytes lost or out of order";
}

TEST_F(joined_writes, held_bytes_of_a_thread_that_makes_no_further_call_still_arrive)
{
    ASSERT_TRUE(write_all(host_end, "g"));
    read_byte();
    ASSERT_EQ(write("abc"), NO_ERROR);
    EXPECT_EQ(host_reads(3), "abc");
}

TEST_F(joined_writes, the_holders_bytes_come_before_a_write_that_waited_for_its_section)
{
    ASSERT_TRUE(write_all(host_end, "g"));
    read_byte();
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    ASSERT_EQ(write("T1"), NO_ERROR);
    std::thread keyboard([&] { EXPECT_EQ(write("k"), NO_ERROR); });
    std::this_thread::sleep_for(50ms);  // the key waits at the gate
    ASSERT_EQ(write("T2"), NO_ERROR);
    ASSERT_EQ(DosExitCritSec(), NO_ERROR);
    keyboard.join();
    EXPECT_EQ(host_reads(5), "T1T2k");
}

TEST_F(joined_writes, a_failed_send_is_the_result_of_the_read_that_made_it)
{
    ASSERT_TRUE(write_all(host_end, "gh"));
    EXPECT_EQ(read_byte(), 'g');
    host_stops_reading();
    EXPECT_EQ(write("k"), NO_ERROR) << "held: nothing was sent yet";
    EXPECT_EQ(read_byte(ERROR_BROKEN_PIPE), '\0');
    EXPECT_EQ(read_byte(), 'h') << "what the host sent is still there";
}

TEST_F(joined_writes, a_failed_send_before_a_wait_is_the_result_of_the_next_write)
{
    ASSERT_TRUE(write_all(host_end, "g"));
    read_byte();
    host_stops_reading();
    EXPECT_EQ(write("k"), NO_ERROR);
    DosSleep(0);  // may wait: the held byte is sent first
    EXPECT_EQ(write("m"), ERROR_BROKEN_PIPE);
}

TEST_F(joined_writes, a_thread_that_does_not_read_the_pipe_writes_at_once)
{
    ASSERT_TRUE(write_all(host_end, "g"));
    read_byte();
    host_stops_reading();
    std::thread other([&] { EXPECT_EQ(write("k"), ERROR_BROKEN_PIPE) << "its own result, at once"; });
    other.join();
}

}  // namespace
}  // namespace platform_test
