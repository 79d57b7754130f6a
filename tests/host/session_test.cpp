// One connected client: writing, key requests, reading with timeouts, and
// the ways the host ends a connection.
#include "connection_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>

using namespace tarvik_host;
using namespace std::string_literals;
using host_test::test_client;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::wait_limit;

class host_connection : public host_test::connection_fixture {};

TEST_F(host_connection, writes_bytes_form_feeds_and_key_requests)
{
    ASSERT_TRUE(session->write("Hi\r\n"));
    ASSERT_TRUE(session->form_feed());
    ASSERT_TRUE(session->write_byte(0xFF));
    EXPECT_EQ(client->read_exact(6), "Hi\r\n\x0C\xFF"s);

    auto key = std::async(std::launch::async, [&] { return session->request_key(wait_limit); });
    EXPECT_EQ(client->read_exact(2), "\xFF\x01"s);
    client->write("q");
    byte_read got = key.get();
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.value, 'q');

    EXPECT_EQ(session->record().sent(), "Hi\r\n\x0C\xFF\xFF\x01"s);
    EXPECT_EQ(session->record().received(), "q");
    EXPECT_EQ(session->bytes_written(), 8u);
}

TEST_F(host_connection, reads_report_timeouts_and_the_client_leaving)
{
    EXPECT_EQ(session->read_byte(milliseconds(20)).status, io_status::timeout);
    EXPECT_EQ(session->request_key(milliseconds(20)).status, io_status::timeout);

    client->write("abc\r\ndef");
    bytes_read line = session->read_until("\r\n", wait_limit);
    EXPECT_EQ(line.status, io_status::ok);
    EXPECT_EQ(line.bytes, "abc\r\n");
    bytes_read part = session->read_exact(2, wait_limit);
    EXPECT_EQ(part.bytes, "de");

    client->close();
    bytes_read rest = session->read_to_end(wait_limit);
    EXPECT_EQ(rest.status, io_status::peer_closed);
    EXPECT_EQ(rest.bytes, "f");
    EXPECT_EQ(session->read_byte(seconds(1)).status, io_status::peer_closed);
    // Writing to a client that left fails without a signal.
    bool wrote = true;
    for (int i = 0; i < 100 && wrote; ++i)
        wrote = session->write(std::string(4096, 'x'));
    EXPECT_FALSE(wrote);
    EXPECT_EQ(session->last_write_status(), io_status::peer_closed);
}

TEST_F(host_connection, a_write_the_client_never_reads_ends_at_its_timeout)
{
    session->set_write_timeout(milliseconds(50));
    EXPECT_FALSE(session->write(std::string(16 << 20, 'w')));
    EXPECT_EQ(session->last_write_status(), io_status::timeout);
    EXPECT_LT(session->bytes_written(), 16u << 20);
    EXPECT_EQ(session->record().sent().size(), session->bytes_written());
}

TEST_F(host_connection, reads_what_arrives_until_the_client_falls_quiet)
{
    client->write("one");
    bytes_read got = session->read_while_arriving(milliseconds(100), wait_limit);
    EXPECT_EQ(got.status, io_status::ok);
    EXPECT_EQ(got.bytes, "one");
}

TEST_F(host_connection, close_after_exactly_k_more_bytes)
{
    struct case_t {
        uint64_t k;
        std::vector<std::string> writes;
        std::string seen;
    };
    // Each case runs on a fresh connection of its own.
    const case_t cases[] = {
        {0, {"abc"}, ""},
        {1, {"abc"}, "a"},
        {3, {"abc", "def"}, "abc"},  // the cut falls right after a whole write
        {5, {"ab", "cd", "ef"}, "abcde"},
    };
    session.reset();
    client.reset();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        test_client peer(folder.socket(pipe_name));
        auto s = server->accept(wait_limit);
        ASSERT_TRUE(s);
        s->end_after(c.k);
        for (const auto& w : c.writes)
            s->write(w);
        EXPECT_FALSE(s->is_open());
        EXPECT_TRUE(s->was_cut());
        EXPECT_FALSE(s->write("z"));
        EXPECT_EQ(s->last_write_status(), io_status::host_closed);
        EXPECT_EQ(peer.read_to_end(), c.seen);
        EXPECT_TRUE(peer.ended());
        EXPECT_EQ(peer.end_error(), 0);
        EXPECT_EQ(s->record().sent(), c.seen);
    }
}

TEST_F(host_connection, a_cut_can_be_withdrawn)
{
    session->end_after(2);
    session->cancel_end_after();
    ASSERT_TRUE(session->write("abcd"));
    EXPECT_TRUE(session->is_open());
    EXPECT_EQ(client->read_exact(4), "abcd");
}

TEST_F(host_connection, reset_with_unread_client_bytes_gives_connection_reset)
{
    // A send on a Unix socket lands in the host's queue before it returns.
    client->write("unread");
    session->reset();
    EXPECT_FALSE(client->read_byte());
    EXPECT_TRUE(client->ended());
    EXPECT_EQ(client->end_error(), ECONNRESET);
}

TEST_F(host_connection, clean_close_gives_the_end_of_the_stream)
{
    session->write("bye");
    session->close();
    EXPECT_EQ(client->read_to_end(), "bye");
    EXPECT_EQ(client->end_error(), 0);
    EXPECT_EQ(session->read_byte(seconds(1)).status, io_status::host_closed);
    EXPECT_EQ(server->busy(), 0);
}
