// The critical section seen through a real pipe: what other threads may do
// while one thread holds it.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace platform_test {
namespace {

constexpr USHORT LARGEST_CALL = 0xFFFF;

// Long enough for a thread to reach the gate when the layer is right; the
// outcome is checked by byte order, never by time.
void let_others_run()
{
    std::this_thread::sleep_for(100ms);
}

class critical_section : public connected_pipe {
protected:
    USHORT write(const std::string& bytes)
    {
        USHORT written = 0;
        return DosWrite(pipe, bytes.data(), static_cast<USHORT>(bytes.size()), &written);
    }
};

TEST_F(critical_section, a_write_at_the_gate_waits_for_every_hold_to_end)
{
    for (int holds : {1, 2, 3}) {
        for (int i = 0; i < holds; ++i)
            ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
        std::atomic<bool> key_written{false};
        std::thread keyboard([&] {
            EXPECT_EQ(write("k"), NO_ERROR);
            key_written = true;
        });
        let_others_run();
        ASSERT_EQ(write("T1"), NO_ERROR);
        // Leave all holds but the last; the key must still wait.
        for (int i = 1; i < holds; ++i)
            ASSERT_EQ(DosExitCritSec(), NO_ERROR);
        let_others_run();
        ASSERT_EQ(write("T2"), NO_ERROR);
        EXPECT_EQ(host_reads(4), "T1T2") << holds << " holds";
        EXPECT_FALSE(key_written);
        ASSERT_EQ(DosExitCritSec(), NO_ERROR);
        keyboard.join();
        EXPECT_EQ(host_reads(1), "k");
    }
}

TEST_F(critical_section, entering_waits_for_a_write_in_progress)
{
    // Another thread writes blocks of one letter each; the host does not
    // read at first, so that thread is stuck in the middle of a block when
    // the section is entered. Entering returns only once that block is out
    // whole, and the holder's byte lands between blocks.
    constexpr int BLOCKS = 12;
    const std::size_t total = BLOCKS * std::size_t{LARGEST_CALL} + 1;
    std::thread writer([&] {
        for (int block = 0; block < BLOCKS; ++block)
            write(std::string(LARGEST_CALL, static_cast<char>('a' + block)));
    });
    let_others_run();
    std::string got;
    std::atomic<bool> stop_draining{false};
    std::thread drain([&] {
        char chunk[4096];
        while (!stop_draining) {
            pollfd ready = {host_end, POLLIN, 0};
            if (::poll(&ready, 1, 10) == 1) {
                ssize_t n = ::read(host_end, chunk, sizeof chunk);
                if (n <= 0)
                    return;
                got.append(chunk, static_cast<std::size_t>(n));
            }
        }
    });
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    stop_draining = true;
    drain.join();
    int queued = 0;
    ASSERT_EQ(::ioctl(host_end, FIONREAD, &queued), 0);
    EXPECT_EQ((got.size() + static_cast<std::size_t>(queued)) % LARGEST_CALL, 0u)
        << "entered while a block was only partly sent";
    std::string rest(total - got.size(), '\0');
    std::thread drain_rest([&] { EXPECT_TRUE(read_exactly(host_end, rest.data(), rest.size())); });
    EXPECT_EQ(write("#"), NO_ERROR);
    EXPECT_EQ(DosExitCritSec(), NO_ERROR);
    drain_rest.join();
    writer.join();
    got += rest;

    std::size_t mark = got.find('#');
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(mark % LARGEST_CALL, 0u) << "the holder's byte landed inside a block, at " << mark;
    got.erase(mark, 1);
    for (int block = 0; block < BLOCKS; ++block)
        EXPECT_EQ(got.substr(block * std::size_t{LARGEST_CALL}, LARGEST_CALL),
                  std::string(LARGEST_CALL, static_cast<char>('a' + block)));
}

TEST_F(critical_section, a_call_that_returns_while_held_waits_at_its_exit)
{
    std::mutex order_lock;
    std::vector<std::string> order;
    auto note = [&](const char* what) {
        std::lock_guard<std::mutex> hold(order_lock);
        order.push_back(what);
    };
    std::thread reader([&] {
        char byte = 0;
        USHORT read = 0;
        EXPECT_EQ(DosRead(pipe, &byte, 1, &read), NO_ERROR);
        note("read returned");
    });
    let_others_run();
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    ASSERT_TRUE(write_all(host_end, "x"));
    let_others_run();
    note("holder done");
    ASSERT_EQ(DosExitCritSec(), NO_ERROR);
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"holder done", "read returned"}));
}

TEST(critical_section_use, leaving_without_holding_is_refused)
{
    EXPECT_NE(DosExitCritSec(), NO_ERROR);
    ASSERT_EQ(DosEnterCritSec(), NO_ERROR);
    std::thread other([] { EXPECT_NE(DosExitCritSec(), NO_ERROR) << "another thread released the hold"; });
    // The other thread waits at the gate of its call until the hold ends.
    let_others_run();
    EXPECT_EQ(DosExitCritSec(), NO_ERROR);
    other.join();
}

}  // namespace
}  // namespace platform_test
