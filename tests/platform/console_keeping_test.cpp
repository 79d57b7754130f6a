// The console's lock stays with the thread that wrote last. Seen from
// outside, in a child process whose standard output is a pipe: a thread
// that ends, waits at the critical section's gate or runs without calling
// the layer never holds up another thread's output, nor loses its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace platform_test {
namespace {

struct probe_run {
    bool exited = false;
    int status = -1;
    std::string output;
};

// Runs the probe with standard input /dev/null in a session of its own;
// stops it after a generous time.
probe_run run_keeping_probe(const std::string& what)
{
    probe_run result;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::string program = KEEPING_PROBE;
    std::vector<char*> argv = {program.data(), const_cast<char*>(what.c_str()), nullptr};
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return result;
    }
    if (!read_to_end(output[0], &result.output))
        ::kill(child, SIGKILL);  // hung: the test fails on its output
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

struct keeping_case {
    const char* what;
    int status;
    const char* output;
};

TEST(console_keeping, no_thread_holds_up_the_others_nor_loses_its_output)
{
    const keeping_case cases[] = {
        // The keeper's thread ends: its bytes stay, the lock comes back.
        {"thread-ends", 0, "thread main"},
        // The keeper waits at the gate while the holder writes.
        {"gate", 0, "aMb"},
        // An ending signal while another thread keeps the lock and never
        // calls the layer again: what it wrote is written out.
        {"signal", 1, "kept by a busy thread"},
    };
    for (const keeping_case& c : cases) {
        probe_run run = run_keeping_probe(c.what);
        EXPECT_TRUE(run.exited) << c.what;
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_EQ(run.output, c.output) << c.what;
    }
}

}  // namespace
}  // namespace platform_test
