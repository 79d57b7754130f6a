// The noisy line the soak runs over: each fault on its own, its counts, the
// same faults for the same seed however the bytes are split, and the hook in
// host_session that puts the line between the host and a real socket.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/host_session.h"
#include "host/noisy_line.h"
#include "host/unique_fd.h"

namespace reliability {
namespace {

using namespace tarvik_host;
using namespace std::string_literals;

std::string every_byte_twice()
{
    std::string bytes;
    for (int round = 0; round < 2; ++round)
        for (int b = 0; b < 256; ++b)
            bytes += static_cast<char>(b);
    return bytes;
}

bool is_control(char c)
{
    return std::string("\x01\x02\x03\x05\x06\x15\x18").find(c) != std::string::npos;
}

TEST(noisy_line, a_quiet_line_carries_every_byte_unchanged)
{
    noisy_line line(1, noise{}, noise{});
    std::string bytes = every_byte_twice();
    EXPECT_EQ(line.carry(direction::to_client, bytes), bytes);
    EXPECT_EQ(line.carry(direction::from_client, bytes), bytes);
    EXPECT_EQ(line.counts(direction::to_client).total(), 0u);
    EXPECT_EQ(line.carried(direction::from_client), bytes);
}

TEST(noisy_line, each_fault_alone)
{
    const std::string bytes = every_byte_twice();
    {
        noise n;
        n.flip = 1;
        noisy_line line(7, n, noise{});
        std::string out = line.carry(direction::to_client, bytes);
        ASSERT_EQ(out.size(), bytes.size());
        for (size_t i = 0; i < out.size(); ++i) {
            unsigned diff = static_cast<uint8_t>(out[i] ^ bytes[i]);
            EXPECT_EQ(__builtin_popcount(diff), 1) << "byte " << i << ": one bit flipped";
        }
        EXPECT_EQ(line.counts(direction::to_client).flips, bytes.size());
    }
    {
        noise n;
        n.drop = 1;
        noisy_line line(7, n, noise{});
        EXPECT_EQ(line.carry(direction::to_client, bytes), "");
        EXPECT_EQ(line.counts(direction::to_client).drops, bytes.size());
    }
    {
        noise n;
        n.duplicate = 1;
        noisy_line line(7, noise{}, n);
        std::string want;
        for (char c : bytes) {
            want += c;
            if (is_control(c))
                want += c;
        }
        EXPECT_EQ(line.carry(direction::from_client, bytes), want);
        EXPECT_EQ(line.counts(direction::from_client).duplicates, 14u);
        EXPECT_EQ(line.carry(direction::to_client, bytes), bytes) << "the other way is quiet";
    }
    {
        noise n;
        n.garbage = 1;
        n.garbage_max = 3;
        noisy_line line(7, n, noise{});
        std::string out = line.carry(direction::to_client, "ab\x02xy\x01"s);
        EXPECT_EQ(line.counts(direction::to_client).garbage_runs, 2u) << "before STX and SOH only";
        EXPECT_EQ(out.substr(0, 2), "ab");
        EXPECT_GE(out.size(), 6u + 2);
        EXPECT_LE(out.size(), 6u + 6);
        EXPECT_EQ(out.back(), '\x01');
    }
}

TEST(noisy_line, the_same_seed_gives_the_same_faults_however_the_bytes_are_split)
{
    noise n;
    n.flip = 0.05;
    n.drop = 0.05;
    n.duplicate = 0.3;
    n.garbage = 0.3;
    const std::string bytes = every_byte_twice() + every_byte_twice();
    noisy_line whole(42, n, n);
    noisy_line pieces(42, n, n);
    noisy_line other(43, n, n);
    std::string out_whole = whole.carry(direction::from_client, bytes);
    std::string out_pieces;
    for (size_t at = 0; at < bytes.size(); at += 37)
        out_pieces += pieces.carry(direction::from_client, bytes.substr(at, 37));
    EXPECT_EQ(out_whole, out_pieces);
    EXPECT_NE(out_whole, other.carry(direction::from_client, bytes));
    EXPECT_NE(out_whole, bytes);
    EXPECT_EQ(whole.delivered(direction::from_client), out_whole);
    const noise_counts& c = whole.counts(direction::from_client);
    EXPECT_GT(c.flips, 0u);
    EXPECT_GT(c.drops, 0u);
    EXPECT_GT(c.duplicates, 0u);
    EXPECT_GT(c.garbage_runs, 0u);
}

// Through a socket pair: what the peer reads is what the line delivered, and
// the session's own record keeps the host's bytes.
TEST(noisy_line, a_session_writes_and_reads_through_its_line)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    unique_fd peer(pair[1]);
    host_session session{unique_fd(pair[0])};
    noise n;
    n.drop = 1;
    noise doubling;
    doubling.duplicate = 1;
    auto line = std::make_shared<noisy_line>(5, doubling, n);
    session.set_line(line);

    ASSERT_TRUE(session.write("A\x06" "B"));
    char got[16] = {};
    ASSERT_EQ(::recv(peer.get(), got, sizeof got, 0), 4);
    EXPECT_EQ(std::string(got, 4), "A\x06\x06" "B");
    EXPECT_EQ(session.record().sent(), "A\x06" "B");

    // Everything the peer writes is lost on the way: the read runs out of time.
    ASSERT_EQ(::send(peer.get(), "xyz", 3, 0), 3);
    byte_read lost = session.read_byte(std::chrono::milliseconds(50));
    EXPECT_EQ(lost.status, io_status::timeout);
    EXPECT_EQ(line->carried(direction::from_client), "xyz");
}

}  // namespace
}  // namespace reliability
