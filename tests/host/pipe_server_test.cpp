// Serving a local pipe: the socket file, instances and busy refusal, accept
// timeouts and stopping.
#include "host/pipe_server.h"

#include "files.h"
#include "scratch_folder.h"
#include "test_client.h"
#include "wait_limit.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <system_error>

using namespace tarvik_host;
using test_support::wait_limit;
using test_support::scratch_folder;
using host_test::test_client;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

bool is_socket(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// A socket file nobody listens on, as a crashed host leaves it.
void leave_stale_socket(const std::string& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Whether the kernel lists a listening socket bound at exactly `path`, as
// clients look it up to tell a busy host from one that is gone.
bool listed_as_listener(const std::string& path)
{
    std::ifstream listing("/proc/net/unix");
    for (std::string line; std::getline(listing, line);) {
        unsigned long flags = 0;
        char bound[256] = "";
        if (std::sscanf(line.c_str(), "%*s %*x %*x %lx %*x %*x %*u %255s", &flags, bound) == 2 &&
            (flags & 0x00010000) != 0 && path == bound)
            return true;
    }
    return false;
}

int connect_error(const std::string& path)
{
    int error = 0;
    test_client probe(path, &error);
    return error;
}

}  // namespace

class host_pipe_server : public ::testing::Test {
protected:
    scratch_folder folder;
};

TEST_F(host_pipe_server, serves_at_the_socket_path_and_removes_it)
{
    std::string path = folder.socket("srv");
    {
        pipe_server server("srv");
        EXPECT_EQ(server.path(), path);
        EXPECT_TRUE(is_socket(path));
        test_client client(path);
        auto session = server.accept(wait_limit);
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->write("hi"));
        EXPECT_EQ(client.read_exact(2), "hi");
        client.write("k");
        EXPECT_EQ(session->read_byte(wait_limit).value, 'k');
    }
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(host_pipe_server, replaces_a_stale_socket_and_refuses_a_live_one_or_a_plain_file)
{
    std::string path = folder.socket("old");
    leave_stale_socket(path);
    ASSERT_TRUE(is_socket(path));
    pipe_server server("old");
    test_client client(path);
    EXPECT_TRUE(server.accept(wait_limit));

    try {
        pipe_server second("old");
        ADD_FAILURE() << "a second host took a live pipe";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE);
    }

    test_support::write_file(folder.socket("file"), "not a socket");
    EXPECT_THROW(pipe_server("file"), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(folder.socket("file")));
}

TEST_F(host_pipe_server, a_host_whose_instances_are_all_busy_is_not_taken_for_a_stale_one)
{
    std::string path = folder.socket("full");
    pipe_server server("full", 1);
    test_client client(path);
    auto session = server.accept(seconds(10));
    ASSERT_TRUE(session);
    ASSERT_EQ(connect_error(path), ECONNREFUSED);
    try {
        pipe_server second("full");
        ADD_FAILURE() << "a second host took the pipe of a busy one";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EADDRINUSE);
    }
    ASSERT_TRUE(session->write("x"));
    EXPECT_EQ(client.read_exact(1), "x");
}

TEST_F(host_pipe_server, a_name_too_long_for_a_socket_address_is_an_error)
{
    try {
        pipe_server server(std::string(200, 'n'));
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENAMETOOLONG);
    }
}

TEST_F(host_pipe_server, accept_returns_nothing_when_no_client_comes)
{
    pipe_server server("quiet");
    EXPECT_FALSE(server.accept(milliseconds(50)));
    EXPECT_EQ(server.busy(), 0);
}

TEST_F(host_pipe_server, busy_instances_refuse_further_clients_until_one_frees)
{
    std::string path = folder.socket("busy");
    pipe_server server("busy", 2);
    test_client first(path), second(path);
    auto a = server.accept(wait_limit);
    auto b = server.accept(wait_limit);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(server.busy(), 2);

    // All busy: the file stays, the socket is still listed as listening
    // at the path, and a connect is refused.
    EXPECT_TRUE(is_socket(path));
    EXPECT_TRUE(listed_as_listener(path));
    EXPECT_EQ(connect_error(path), ECONNREFUSED);
    EXPECT_FALSE(server.accept(milliseconds(50)));

    // One frees: the next client connects even before anyone accepts it.
    a->close();
    EXPECT_EQ(server.busy(), 1);
    test_client third(path);
    auto c = server.accept(wait_limit);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write("3"));
    EXPECT_EQ(third.read_exact(1), "3");
    // Busy again, with the listener that took the old one's place.
    EXPECT_TRUE(listed_as_listener(path));
    EXPECT_EQ(connect_error(path), ECONNREFUSED);

    // A session that goes out of scope frees its instance too.
    c.reset();
    EXPECT_EQ(server.busy(), 1);
    EXPECT_EQ(connect_error(path), 0);
}

TEST_F(host_pipe_server, waits_for_a_free_instance_when_all_are_busy)
{
    std::string path = folder.socket("one");
    pipe_server server("one", 1);
    test_client first(path);
    auto a = server.accept(wait_limit);
    ASSERT_TRUE(a);
    auto next = std::async(std::launch::async, [&] { return server.accept(wait_limit); });
    EXPECT_EQ(connect_error(path), ECONNREFUSED);
    a->close();
    // Connects as soon as the instance is free again (bounded retry).
    std::unique_ptr<test_client> second;
    for (int i = 0; i < 2000 && !second; ++i) {
        int error = 0;
        auto attempt = std::make_unique<test_client>(path, &error);
        if (error == 0)
            second = std::move(attempt);
        else
            std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(second);
    ASSERT_EQ(next.wait_for(wait_limit), std::future_status::ready);
    EXPECT_TRUE(next.get());
}

TEST_F(host_pipe_server, stop_from_another_thread_ends_a_waiting_accept)
{
    std::string path = folder.socket("stop");
    pipe_server server("stop");
    // The accept would outlast the wait below: only the stop ends it in time.
    auto waiting = std::async(std::launch::async, [&] { return server.accept(2 * wait_limit); });
    std::this_thread::sleep_for(milliseconds(20));
    server.stop();
    ASSERT_EQ(waiting.wait_for(wait_limit), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(server.accept(seconds(1)));
}

TEST_F(host_pipe_server, leaves_a_socket_file_that_another_host_took_over)
{
    std::string path = folder.socket("taken");
    auto server = std::make_unique<pipe_server>("taken");
    std::filesystem::remove(path);
    leave_stale_socket(path);
    server.reset();
    EXPECT_TRUE(is_socket(path));
}

// Many clients at once against a few instances: each client that connects
// is handed out and served; every other one is refused. None is connected
// and then dropped, nor left waiting in the queue.
TEST_F(host_pipe_server, a_client_is_either_served_or_refused_never_connected_and_dropped)
{
    constexpr size_t instances = 4;
    constexpr int starters = 8;
    constexpr int tries_each = 5;  // 40 clients in all
    std::string path = folder.socket("storm");
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        pipe_server server("storm", instances);
        std::atomic<size_t> served{0};
        std::vector<host_session> sessions;
        auto accepting = std::async(std::launch::async, [&] {
            while (auto session = server.accept(seconds(20))) {
                session->write("served");
                sessions.push_back(std::move(*session));
                ++served;
            }
        });
        std::atomic<int> ready{0};
        std::mutex lock;
        std::vector<std::unique_ptr<test_client>> connected;
        std::vector<int> errors;
        std::vector<std::thread> starting;
        for (int t = 0; t < starters; ++t) {
            starting.emplace_back([&] {
                for (++ready; ready.load() < starters;) {
                }
                for (int i = 0; i < tries_each; ++i) {
                    int error = 0;
                    auto client = std::make_unique<test_client>(path, &error);
                    std::lock_guard guard(lock);
                    if (error == 0)
                        connected.push_back(std::move(client));
                    else
                        errors.push_back(error);
                }
            });
        }
        for (auto& thread : starting)
            thread.join();
        // Whoever got in is accepted at once: a slot is free for each.
        for (int i = 0; i < 2000 && served.load() < connected.size(); ++i)
            std::this_thread::sleep_for(milliseconds(1));
        server.stop();
        ASSERT_EQ(accepting.wait_for(seconds(20)), std::future_status::ready);
        EXPECT_LE(connected.size(), instances);
        EXPECT_EQ(served.load(), connected.size());
        for (int error : errors)
            EXPECT_TRUE(error == ECONNREFUSED || error == EAGAIN) << std::strerror(error);
        for (auto& client : connected)
            EXPECT_EQ(client->read_exact(6, seconds(5)), "served") << "connected, then dropped";
    }
}
