// Test main for tests that open pipes in the test process itself: opening a
// pipe puts the controlling terminal into the client's mode, so these tests
// run in a child with no controlling terminal and leave the developer's
// terminal alone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    int terminal = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (terminal >= 0) {
        ::close(terminal);
        pid_t child = ::fork();
        if (child > 0) {
            int status = 0;
            while (::waitpid(child, &status, 0) < 0) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
        if (child == 0)
            ::setsid();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
