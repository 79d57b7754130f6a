// Reading and writing an open pipe against a real host socket.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bytes.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

using test_support::pattern_bytes;
using test_support::same_bytes;

constexpr USHORT LARGEST_CALL = 0xFFFF;

class pipe_io : public connected_pipe {
protected:
    // Reads count bytes with DosRead calls of the given sizes, in turn.
    std::string read_in_calls(std::size_t count, const std::vector<USHORT>& sizes)
    {
        std::string got;
        std::vector<char> buffer(LARGEST_CALL);
        for (std::size_t call = 0; got.size() < count; ++call) {
            USHORT wanted = static_cast<USHORT>(std::min<std::size_t>(sizes[call % sizes.size()], count - got.size()));
            USHORT read = 0;
            USHORT result = DosRead(pipe, buffer.data(), wanted, &read);
            EXPECT_EQ(result, NO_ERROR);
            EXPECT_GT(read, 0) << "a pipe read succeeded with no byte";
            if (result != NO_ERROR || read == 0)
                break;
            got.append(buffer.data(), read);
        }
        return got;
    }

    void close_host_end()
    {
        ::close(host_end);
        host_end = -1;
    }
};

TEST_F(pipe_io, reads_deliver_every_byte_in_order_across_host_writes)
{
    // Host writes from one byte to well beyond the layer's buffer.
    const std::string sent = pattern_bytes(3 * 1024 * 1024, 1);
    std::thread host_writer([&] {
        std::size_t at = 0;
        for (std::size_t size : {1, 2, 3, 100, 4096, 65535, 65536, 65537, 200000, 7}) {
            for (int repeat = 0; repeat < 3 && at < sent.size(); ++repeat) {
                std::size_t n = std::min(size, sent.size() - at);
                write_all(host_end, sent.data() + at, n);
                at += n;
            }
        }
        write_all(host_end, sent.data() + at, sent.size() - at);
    });
    std::string got = read_in_calls(sent.size(), {1, 1, 1, 2, 1000, 1, LARGEST_CALL, 1, 3});
    host_writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(same_bytes(got, sent));
}

TEST_F(pipe_io, end_of_stream_is_broken_pipe_after_the_last_byte)
{
    ASSERT_TRUE(write_all(host_end, "ab"));
    close_host_end();
    EXPECT_EQ(read_in_calls(2, {1}), "ab");
    for (int again = 0; again < 2; ++again) {
        char byte = 'x';
        USHORT read = 7;
        EXPECT_EQ(DosRead(pipe, &byte, 1, &read), ERROR_BROKEN_PIPE);
        EXPECT_EQ(read, 0);
        EXPECT_EQ(byte, 'x') << "a failed read changed the buffer";
    }
}

TEST_F(pipe_io, reset_by_the_host_is_broken_pipe)
{
    // A host that ends with our bytes unread resets the connection.
    USHORT written = 0;
    ASSERT_EQ(DosWrite(pipe, "unread", 6, &written), NO_ERROR);
    close_host_end();
    char byte = 0;
    USHORT read = 0;
    EXPECT_EQ(DosRead(pipe, &byte, 1, &read), ERROR_BROKEN_PIPE);
}

TEST_F(pipe_io, write_to_a_closed_host_is_broken_pipe_without_a_signal)
{
    close_host_end();
    std::string block(LARGEST_CALL, 'w');
    USHORT result = NO_ERROR;
    for (int tries = 0; tries < 100 && result == NO_ERROR; ++tries) {
        USHORT written = 0;
        result = DosWrite(pipe, block.data(), LARGEST_CALL, &written);
    }
    EXPECT_EQ(result, ERROR_BROKEN_PIPE);  // and the process is still here
}

// A close by one thread while another waits inside a read or a write of the
// same pipe: the waiting call returns (the pipe has ended for it), and
// nothing of the closed object is used afterwards.
TEST_F(pipe_io, a_close_ends_a_call_that_another_thread_waits_in)
{
    struct waiting_call {
        const char* name;
        USHORT (*call)(HFILE pipe);
    };
    const waiting_call calls[] = {
        {"read", [](HFILE p) {
             char byte = 0;
             USHORT read = 0;
             return DosRead(p, &byte, 1, &read);
         }},
        {"write", [](HFILE p) {
             // Until the socket is full and the host reads nothing.
             std::string block(LARGEST_CALL, 'w');
             USHORT result = NO_ERROR;
             while (result == NO_ERROR) {
                 USHORT written = 0;
                 result = DosWrite(p, block.data(), LARGEST_CALL, &written);
             }
             return result;
         }},
    };
    for (const waiting_call& c : calls) {
        SCOPED_TRACE(c.name);
        if (pipe == 0) {
            ASSERT_EQ(open_pipe("\\\\.\\PIPE\\connected", &pipe), NO_ERROR);
            host_end = host.accept();
            ASSERT_GE(host_end, 0);
        }
        auto waiting = std::async(std::launch::async, c.call, pipe);
        // Time to get into the wait; the outcome is the same if it has not.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(DosClose(pipe), NO_ERROR);
        pipe = 0;
        bool returned = waiting.wait_for(wait_limit) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the call still waits after the close";
        close_host_end();  // lets a call that still waits return, so the test ends
        EXPECT_EQ(waiting.get(), ERROR_BROKEN_PIPE);
    }
}

TEST_F(pipe_io, large_writes_arrive_whole)
{
    const std::string sent = pattern_bytes(40 * LARGEST_CALL, 2);
    std::string got(sent.size(), '\0');
    std::thread host_reader([&] { read_exactly(host_end, got.data(), got.size()); });
    for (std::size_t at = 0; at < sent.size(); at += LARGEST_CALL) {
        USHORT written = 0;
        ASSERT_EQ(DosWrite(pipe, sent.data() + at, LARGEST_CALL, &written), NO_ERROR);
        EXPECT_EQ(written, LARGEST_CALL);
    }
    host_reader.join();
    EXPECT_TRUE(same_bytes(got, sent));
}

TEST_F(pipe_io, one_thread_reads_while_another_writes)
{
    // The host echoes; one client thread writes a byte at a time while the
    // other reads the echo a byte at a time.
    const std::string sent = pattern_bytes(256 * 1024, 3);
    std::thread echo([&] {
        char chunk[4096];
        std::size_t left = sent.size();
        while (left > 0) {
            ssize_t got = ::read(host_end, chunk, std::min(sizeof chunk, left));
            if (got <= 0 || !write_all(host_end, chunk, static_cast<std::size_t>(got)))
                return;
            left -= static_cast<std::size_t>(got);
        }
    });
    std::thread writer([&] {
        for (char c : sent) {
            USHORT written = 0;
            if (DosWrite(pipe, &c, 1, &written) != NO_ERROR)
                return;
        }
    });
    std::string got = read_in_calls(sent.size(), {1});
    writer.join();
    echo.join();
    EXPECT_TRUE(same_bytes(got, sent));
}

struct peeked {
    USHORT result = 0xFFFF;
    std::string bytes;
    USHORT available = 0xFFFF;
    USHORT state = 0xFFFF;
};

peeked peek(HFILE pipe, USHORT size)
{
    std::vector<char> buffer(size + 1, '~');
    USHORT count = 0xBEEF;
    AVAILDATA available{0xBEEF, 0xBEEF};
    peeked p;
    p.result = DosPeekNmPipe(pipe, buffer.data(), size, &count, &available, &p.state);
    EXPECT_EQ(buffer[count], '~') << "written beyond the count";
    EXPECT_EQ(available.cbmessage, 0) << "a byte pipe has no messages";
    p.bytes.assign(buffer.data(), count);
    p.available = available.cbpipe;
    return p;
}

// Peeks until something has arrived (bounded, only against a hang).
peeked peek_when_arrived(HFILE pipe, USHORT size)
{
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    peeked p = peek(pipe, size);
    while (p.bytes.empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        p = peek(pipe, size);
    }
    return p;
}

TEST_F(pipe_io, a_peek_shows_what_has_arrived_without_taking_it_or_waiting)
{
    peeked nothing = peek(pipe, 16);
    EXPECT_EQ(nothing.result, NO_ERROR);
    EXPECT_EQ(nothing.bytes, "") << "returns at once when nothing has arrived";
    EXPECT_EQ(nothing.state, NP_STATE_CONNECTED);

    ASSERT_TRUE(write_all(host_end, "hello, world"));
    peeked all = peek_when_arrived(pipe, 64);
    EXPECT_EQ(all.bytes, "hello, world");
    EXPECT_EQ(all.available, 12);
    EXPECT_EQ(all.state, NP_STATE_CONNECTED);
    peeked some = peek(pipe, 5);
    EXPECT_EQ(some.bytes, "hello") << "up to the size";
    EXPECT_EQ(some.available, 12);
    EXPECT_EQ(read_in_calls(1, {1}), "h") << "the next read takes the same bytes";
    EXPECT_EQ(peek(pipe, 64).bytes, "ello, world");
    EXPECT_EQ(read_in_calls(11, {64}), "ello, world");
    EXPECT_EQ(peek(pipe, 64).bytes, "");

    // Beyond the layer's own buffer: a peek shows a part, reads take all.
    const std::string big = pattern_bytes(200000, 4);
    std::thread host_writer([&] { write_all(host_end, big); });
    std::string got;
    while (got.size() < big.size()) {
        peeked part = peek_when_arrived(pipe, LARGEST_CALL);
        ASSERT_FALSE(part.bytes.empty());
        std::string taken = read_in_calls(part.bytes.size(), {LARGEST_CALL});
        ASSERT_EQ(taken, part.bytes) << "at " << got.size();
        got += taken;
    }
    host_writer.join();
    EXPECT_TRUE(got == big);
}

TEST_F(pipe_io, after_the_end_a_peek_shows_the_last_bytes_then_closing_and_the_read_fails)
{
    ASSERT_TRUE(write_all(host_end, "zz"));
    close_host_end();
    EXPECT_EQ(peek_when_arrived(pipe, 8).bytes, "zz");
    EXPECT_EQ(read_in_calls(2, {2}), "zz");
    for (int again = 0; again < 2; ++again) {
        peeked end = peek(pipe, 8);
        EXPECT_EQ(end.result, NO_ERROR);
        EXPECT_EQ(end.bytes, "");
        EXPECT_EQ(end.state, NP_STATE_CLOSING);
    }
    for (int again = 0; again < 2; ++again) {
        char byte = 'x';
        USHORT read = 7;
        EXPECT_EQ(DosRead(pipe, &byte, 1, &read), ERROR_BROKEN_PIPE);
        EXPECT_EQ(read, 0);
    }
}

TEST_F(pipe_io, a_peek_after_a_reset_leaves_the_broken_pipe_to_the_read)
{
    // A host that ends with our bytes unread resets the connection.
    USHORT written = 0;
    ASSERT_EQ(DosWrite(pipe, "unread", 6, &written), NO_ERROR);
    close_host_end();
    peeked reset = peek(pipe, 8);
    EXPECT_EQ(reset.result, NO_ERROR);
    EXPECT_EQ(reset.bytes, "");
    EXPECT_EQ(reset.state, NP_STATE_CLOSING);
    char byte = 0;
    USHORT read = 0;
    EXPECT_EQ(DosRead(pipe, &byte, 1, &read), ERROR_BROKEN_PIPE);
}

TEST_F(pipe_io, only_a_pipe_can_be_peeked)
{
    EXPECT_EQ(peek(1, 8).result, ERROR_BAD_PIPE) << "the console";
    EXPECT_EQ(peek(0, 8).result, ERROR_BAD_PIPE) << "standard input";
    EXPECT_EQ(peek(999, 8).result, ERROR_INVALID_HANDLE);
    USHORT count = 0;
    EXPECT_EQ(DosPeekNmPipe(pipe, nullptr, 0, &count, nullptr, nullptr), NO_ERROR) << "outputs may be left out";
}

TEST_F(pipe_io, zero_byte_calls_succeed_at_once)
{
    char byte = 0;
    USHORT count = 9;
    EXPECT_EQ(DosRead(pipe, &byte, 0, &count), NO_ERROR);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(DosWrite(pipe, &byte, 0, &count), NO_ERROR);
    EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace platform_test
