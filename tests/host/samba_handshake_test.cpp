// Serving a pipe through Samba: the handshake that smbd's connection opens
// with, fed by hand to the host's socket as each level of smbd writes it and
// in the faulty forms a host must survive, and the socket's place and name.
#include "host/pipe_path.h"
#include "host/pipe_server.h"
#include "host/samba_handshake.h"

#include "samba_request.h"
#include "scratch_folder.h"
#include "test_client.h"
#include "wait_limit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

using namespace tarvik_host;
using host_test::test_client;
using test_support::scratch_folder;
using test_support::wait_limit;
using std::chrono::milliseconds;
using namespace host_test;

namespace {

// A connection of the test's own to `path`, for bytes no client would
// write; closed when it goes.
class raw_connection {
public:
    explicit raw_connection(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    }
    ~raw_connection() { ::close(fd_); }
    raw_connection(const raw_connection&) = delete;
    raw_connection& operator=(const raw_connection&) = delete;

    int fd() const { return fd_; }
    void write(const std::string& bytes)
    {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    void end_writing() { ::shutdown(fd_, SHUT_WR); }
    // What comes until the host closes its end (or the wait limit passes:
    // then `closed` stays false).
    std::string read_to_end(bool& closed)
    {
        std::string bytes;
        closed = false;
        for (;;) {
            pollfd wait = {fd_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(wait_limit.count())) <= 0)
                return bytes;
            char buffer[256];
            ssize_t got = ::read(fd_, buffer, sizeof buffer);
            if (got <= 0) {
                closed = true;
                return bytes;
            }
            bytes.append(buffer, static_cast<size_t>(got));
        }
    }

private:
    int fd_ = -1;
};

class samba_handshake_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(samba_dir + "/np");
        ::chmod((samba_dir + "/np").c_str(), 0700);
    }

    scratch_folder folder;
    std::string samba_dir = folder / "ncalrpc";
};

}  // namespace

TEST_F(samba_handshake_test, answers_each_level_smbd_writes_and_then_carries_the_pipe_bytes)
{
    pipe_server server("Hand-Over", 1, samba_dir);
    EXPECT_TRUE(server.through_samba());
    EXPECT_EQ(server.path(), samba_dir + "/np/hand-over");
    for (uint32_t level : {5u, 7u, 8u}) {
        SCOPED_TRACE("level " + std::to_string(level));
        test_client smbd(server.path());
        // Pipe bytes right behind the request: the host reads no byte of
        // them as part of it.
        smbd.write(with_length(request_body(level, level)) + "typed ahead");
        auto session = server.accept(wait_limit);
        ASSERT_TRUE(session);
        EXPECT_EQ(smbd.read_exact(samba_reply_size), expected_reply(level));
        EXPECT_EQ(session->read_exact(11, wait_limit).bytes, "typed ahead");
        ASSERT_TRUE(session->write(std::string("\xff\x01 host bytes", 13)));
        EXPECT_EQ(smbd.read_exact(13), std::string("\xff\x01 host bytes", 13));
        smbd.write("k");
        EXPECT_EQ(session->read_byte(wait_limit).value, 'k');
    }
}

TEST_F(samba_handshake_test, drops_a_faulty_request_and_serves_the_next_connection)
{
    struct row {
        const char* what;
        std::string bytes;  // all that the connection writes before it waits
        samba_fault fault;
        bool closes_first;  // the writer ends its side after the bytes
    };
    std::string good = request_body(7, 7);
    const std::vector<row> rows = {
        {"longer than the bound", be32(samba_request_most + 1) + good, samba_fault::too_long, false},
        {"a length of 4 GiB - 1", be32(0xffffffff), samba_fault::too_long, false},
        {"shorter than the leading fields", with_length(good.substr(0, samba_request_head - 1)),
         samba_fault::too_short, false},
        {"an empty request", be32(0), samba_fault::too_short, false},
        {"not NPAM", with_length(request_body(7, 7, 600, "NPAX")), samba_fault::not_npam, false},
        {"level 6", with_length(request_body(6, 6)), samba_fault::unknown_level, false},
        {"level 9", with_length(request_body(9, 9)), samba_fault::unknown_level, false},
        {"level 0", with_length(request_body(0, 0)), samba_fault::unknown_level, false},
        {"a union of another level", with_length(request_body(7, 5)), samba_fault::mismatched_level, false},
        {"cut short in the head", with_length(good).substr(0, 20), samba_fault::closed, true},
        {"cut short in the session", with_length(good).substr(0, 300), samba_fault::closed, true},
        {"only part of the length", std::string("\0\0", 2), samba_fault::closed, true},
    };
    pipe_server server("faults", 2, samba_dir);
    std::vector<std::string> notices;
    server.set_notice([&](const std::string& text) { notices.push_back(text); });
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        notices.clear();
        raw_connection faulty(server.path());
        faulty.write(r.bytes);
        if (r.closes_first)
            faulty.end_writing();
        test_client smbd(server.path());
        smbd.write(with_length(good));
        // The faulty connection came first; the good one behind it is
        // served, and the faulty one's instance was given back.
        auto session = server.accept(wait_limit);
        ASSERT_TRUE(session);
        EXPECT_EQ(server.busy(), 1);
        EXPECT_EQ(smbd.read_exact(samba_reply_size), expected_reply(7));
        // The faulty one got no byte and was closed.
        bool closed = false;
        EXPECT_EQ(faulty.read_to_end(closed), "");
        EXPECT_TRUE(closed);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_NE(notices[0].find(to_string(r.fault)), std::string::npos) << notices[0];
    }
}

TEST_F(samba_handshake_test, takes_a_request_as_long_as_the_bound)
{
    pipe_server server("large", 1, samba_dir);
    std::string body = request_body(8, 8);
    body.resize(samba_request_most, '\x11');
    test_client smbd(server.path());
    auto session = std::async(std::launch::async, [&] { return server.accept(wait_limit); });
    smbd.write(with_length(body) + "after");
    EXPECT_EQ(smbd.read_exact(samba_reply_size), expected_reply(8));
    auto served = session.get();
    ASSERT_TRUE(served);
    EXPECT_EQ(served->read_exact(5, wait_limit).bytes, "after");
}

TEST_F(samba_handshake_test, a_silent_or_stalled_request_is_given_up_when_its_wait_ends)
{
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    samba_handshake silent = answer_samba_handshake(ends[0], milliseconds(20));
    EXPECT_EQ(silent.fault, samba_fault::timeout);
    // A request that stops half-way is waited for as long, no longer.
    std::string half = with_length(request_body(7, 7)).substr(0, 100);
    ASSERT_EQ(::write(ends[1], half.data(), half.size()), static_cast<ssize_t>(half.size()));
    samba_handshake stalled = answer_samba_handshake(ends[0], milliseconds(20));
    EXPECT_EQ(stalled.fault, samba_fault::timeout);
    EXPECT_EQ(stalled.length, request_body(7, 7).size());
    ::close(ends[0]);
    ::close(ends[1]);
}

TEST(samba_pipe_names, the_socket_is_the_lower_case_name_in_np_and_names_smbd_refuses_are_refused)
{
    EXPECT_EQ(samba_socket_path("/run/samba/ncalrpc", "BBS"), "/run/samba/ncalrpc/np/bbs");
    EXPECT_EQ(samba_socket_path("/run/samba/ncalrpc/", "My_Pipe.1"), "/run/samba/ncalrpc/np/my_pipe.1");
    struct row {
        const char* name;
        bool refused;
    };
    const row rows[] = {
        {"bbs", false}, {"Mixed-Case_09", false}, {"a.b", false}, {"with space", false}, {"a\\b", false},
        {"", true}, {"a/b", true}, {"..", true}, {"a..b", true}, {"\xc3\x84rger", true},
    };
    for (const row& r : rows)
        EXPECT_EQ(samba_name_problem(r.name) != nullptr, r.refused) << "name \"" << r.name << "\"";
}

TEST_F(samba_handshake_test, a_name_smbd_refuses_or_a_folder_without_np_is_an_error)
{
    EXPECT_THROW(pipe_server("a/b", 1, samba_dir), std::invalid_argument);
    EXPECT_THROW(pipe_server("x..y", 1, samba_dir), std::invalid_argument);
    try {
        pipe_server server("bbs", 1, folder / "not-smbd");
        ADD_FAILURE() << "served without np/";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("not-smbd/np"), std::string::npos) << error.what();
    }
}
