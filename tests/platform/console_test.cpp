// The console (handle 1) seen from outside: a child process whose standard
// output is a pipe, with no controlling terminal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace platform_test {
namespace {

struct finished {
    bool exited = false;  // normally, not by a signal
    int status = -1;
    std::string output;
};

// Runs the probe in a session of its own, standard input /dev/null, and
// collects its output until it ends. With output_closed, nobody reads its
// standard output.
finished run_probe(const std::vector<std::string>& arguments, bool output_closed = false)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> text = {PLATFORM_PROBE};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    if (output_closed) {
        ::close(output[0]);
        output[0] = -1;
    }
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(output[1]);
    finished result;
    if (spawned != 0)
        return result;
    if (output[0] >= 0) {
        read_to_end(output[0], &result.output);
        ::close(output[0]);
    }
    int status = 0;
    for (int waits = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waits) {
        if (waits == 2000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(console, output_of_all_threads_arrives_whole_and_in_order)
{
    finished run = run_probe({"threads"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 3) << "DosExit's status";
    std::string out = run.output;
    ASSERT_EQ(out.rfind("start\nsingle\n", 0), 0u);
    ASSERT_GE(out.size(), 4u);
    ASSERT_EQ(out.substr(out.size() - 4), "end\n");
    out = out.substr(13, out.size() - 17);

    std::size_t block = out.find('M');
    ASSERT_NE(block, std::string::npos);
    EXPECT_EQ(out.substr(block, 0xFFFF), std::string(0xFFFF, 'M')) << "the large write was split";
    out.erase(block, 0xFFFF);

    std::map<char, int> next_line;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(at, end - at);
        ASSERT_EQ(line.size(), 6u) << "torn line '" << line << "'";
        char tag = line[0];
        ASSERT_TRUE(tag == 'A' || tag == 'B') << line;
        ASSERT_EQ(std::stoi(line.substr(1)), next_line[tag]) << "out of order: " << line;
        ++next_line[tag];
        at = end + 1;
    }
    EXPECT_EQ(next_line['A'], 20000);
    EXPECT_EQ(next_line['B'], 20000);
}

TEST(console, returning_from_main_writes_out_the_console)
{
    finished run = run_probe({"return"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.output, "written before returning");
}

TEST(console, closed_standard_output_does_not_end_the_process)
{
    finished run = run_probe({"closed-output"}, true);
    EXPECT_TRUE(run.exited) << "ended by a signal";
    EXPECT_EQ(run.status, 5);
}

TEST(keyboard_without_terminal, no_wait_finds_nothing_and_a_wait_does_not_return)
{
    finished run = run_probe({"keys-without-terminal"});
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, 6);
    EXPECT_EQ(run.output, "nowait 00 00 00\r\nalive\n");
}

}  // namespace
}  // namespace platform_test
