// Opening a pipe whose host is just then taking another client: its queue is
// full for a moment. Every connect of this program passes through the one
// below, which lets the test host act at the moment a connect finds the
// queue full, as a real host does when it takes the waiting client.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace {

std::function<void()> when_queue_full;  // run once, at the first full queue
int connects = 0;

}  // namespace

extern "C" int connect(int fd, const sockaddr* address, socklen_t length)
{
    using connect_call = int (*)(int, const sockaddr*, socklen_t);
    static auto real_connect = reinterpret_cast<connect_call>(::dlsym(RTLD_NEXT, "connect"));
    ++connects;
    int result = real_connect(fd, address, length);
    if (result != 0 && errno == EAGAIN && when_queue_full) {
        int kept = errno;
        auto act = std::move(when_queue_full);
        when_queue_full = nullptr;
        act();
        errno = kept;
    }
    return result;
}

namespace platform_test {
namespace {

class open_again : public testing::Test {
protected:
    scratch_folder folder;
    std::string path = socket_path(folder.path(), "taking");
    pipe_host host{path, 0};  // the queue holds one client
    int waiting = -1;         // the client in the queue

    void SetUp() override
    {
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size());
        waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        connects = 0;
    }

    void TearDown() override
    {
        when_queue_full = nullptr;
        ::close(waiting);
    }
};

TEST_F(open_again, a_queue_full_while_the_host_takes_a_client_is_not_busy)
{
    int taken = -1;
    when_queue_full = [&] { taken = host.accept(); };
    HFILE pipe = 0;
    ASSERT_EQ(open_pipe("\\\\.\\PIPE\\taking", &pipe), NO_ERROR);
    EXPECT_GE(taken, 0);
    int connection = host.accept();
    ASSERT_GE(connection, 0);
    USHORT written = 0;
    EXPECT_EQ(DosWrite(pipe, "k", 1, &written), NO_ERROR);
    char got = 0;
    EXPECT_TRUE(read_exactly(connection, &got, 1));
    EXPECT_EQ(got, 'k');
    EXPECT_EQ(DosClose(pipe), NO_ERROR);
    ::close(connection);
    ::close(taken);
}

TEST_F(open_again, a_queue_that_stays_full_is_busy_after_a_few_looks)
{
    HFILE pipe = 0;
    EXPECT_EQ(open_pipe("\\\\.\\PIPE\\taking", &pipe), ERROR_PIPE_BUSY);
    EXPECT_GT(connects, 1);
    EXPECT_LT(connects, 20);
}

TEST_F(open_again, a_host_whose_instances_are_all_busy_is_told_at_once)
{
    pipe_host refusing(socket_path(folder.path(), "refusing"));
    ASSERT_EQ(::shutdown(refusing.listener(), SHUT_RD), 0);
    HFILE pipe = 0;
    EXPECT_EQ(open_pipe("\\\\.\\PIPE\\refusing", &pipe), ERROR_PIPE_BUSY);
    EXPECT_EQ(connects, 1);
}

}  // namespace
}  // namespace platform_test
