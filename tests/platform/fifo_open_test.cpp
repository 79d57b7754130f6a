// Opening a FIFO as the host's line while the host already waits at it for a
// reader, and is done at once. Every close of this program passes through
// the one below, which lets the host finish at the moment a descriptor of
// the FIFO open for reading and writing is about to be closed: what the host
// wrote must still reach the program, and its end too.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace {

std::atomic<bool> armed{false};
std::shared_future<void> host_done;  // set before arming

bool opened_for_both(int fd)
{
    struct stat facts {};
    return ::fstat(fd, &facts) == 0 && S_ISFIFO(facts.st_mode) && (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
}

}  // namespace

extern "C" int close(int fd)
{
    using close_call = int (*)(int);
    static auto real_close = reinterpret_cast<close_call>(::dlsym(RTLD_NEXT, "close"));
    if (armed.load() && opened_for_both(fd) && armed.exchange(false))
        host_done.wait_for(platform_test::wait_limit);
    return real_close(fd);
}

namespace platform_test {
namespace {

TEST(fifo_open, a_host_waiting_at_the_fifo_that_is_done_at_once_loses_nothing)
{
    scratch_folder folder;
    const std::string fifo = folder / "line";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::promise<void> finished;
    host_done = finished.get_future().share();
    std::thread host([&] {
        int end = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (end >= 0) {
            write_all(end, "hello");
            ::close(end);
        }
        finished.set_value();
    });
    armed = true;
    // The open returns once the host has its end open; a line whose host
    // was dropped would wait here for ever, so the host's side is opened
    // once more if it takes too long.
    auto opening = std::async(std::launch::async, [&] {
        HFILE line = 0;
        USHORT action = 0;
        USHORT result = DosOpen(fifo.c_str(), &line, &action, 0, 0, OPEN_IF_EXISTS,
                                OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
        return std::make_pair(result, line);
    });
    bool returned = opening.wait_for(wait_limit) == std::future_status::ready;
    if (!returned)
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    host.join();
    auto [result, line] = opening.get();
    armed = false;
    ASSERT_TRUE(returned) << "the open waited for a host that had come and gone";
    ASSERT_EQ(result, NO_ERROR);
    std::string got;
    USHORT count = 0;
    char buffer[16];
    USHORT read_result = NO_ERROR;
    while ((read_result = DosRead(line, buffer, sizeof buffer, &count)) == NO_ERROR && count > 0)
        got.append(buffer, count);
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(read_result, ERROR_BROKEN_PIPE);
    DosClose(line);
}

}  // namespace
}  // namespace platform_test
