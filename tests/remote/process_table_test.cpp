// How the tests read /proc to find the processes a server runs for its
// connections (ssh_server::end_connections): a process that ends while it
// is read counts as gone, and no error of its reading ends the test.
#include "files.h"
#include "processes.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

namespace {

using test_support::process_status;
using test_support::status_of_process;

char state_of(pid_t pid)
{
    std::optional<process_status> status = status_of_process(pid);
    return status ? status->state : '-';
}

// A stat file that opens and then cannot be read is what a process leaves
// when it is reaped between the two (the read fails with ESRCH); a folder
// named stat fails the same way, with EISDIR, every time.
TEST(process_table, a_stat_whose_read_fails_after_its_open_counts_as_a_process_gone)
{
    test_support::scratch_folder scratch;
    const std::string proc = scratch / "proc";
    std::filesystem::create_directories(proc + "/100/stat");
    std::filesystem::create_directories(proc + "/200");
    std::filesystem::create_directories(proc + "/300");
    std::filesystem::create_directories(proc + "/self");
    test_support::write_file(proc + "/200/stat", "200 (a (b) c) S 1 200 200 0 -1 4194560\n");
    test_support::write_file(proc + "/self/stat", "1 (x) S 0\n");

    std::map<pid_t, pid_t> parents;
    EXPECT_NO_THROW(parents = test_support::parents_of_processes(proc));
    EXPECT_EQ(parents, (std::map<pid_t, pid_t>{{200, 1}}));
    EXPECT_EQ(test_support::read_process_file(proc + "/100/stat"), std::nullopt);
    EXPECT_EQ(test_support::read_process_file(proc + "/300/stat"), std::nullopt);
}

TEST(process_table, a_child_is_seen_running_stopped_and_a_zombie_and_then_is_gone)
{
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (;;)
            ::pause();
    }
    std::map<pid_t, pid_t> parents = test_support::parents_of_processes();
    EXPECT_EQ(parents[child], ::getpid());
    EXPECT_EQ(parents[::getpid()], ::getppid());
    std::optional<process_status> running = status_of_process(child);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->parent, ::getpid());

    ::kill(child, SIGSTOP);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);  // once it has stopped
    EXPECT_TRUE(WIFSTOPPED(status));
    EXPECT_EQ(state_of(child), 'T');
    ::kill(child, SIGKILL);
    siginfo_t ended{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(state_of(child), 'Z');
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(status_of_process(child), std::nullopt);
    EXPECT_EQ(test_support::parents_of_processes().count(child), 0u);
}

}  // namespace
