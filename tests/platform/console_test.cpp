// The console (handle 1) seen from outside: a child process whose standard
// output is a pipe, with no controlling terminal.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace platform_test {
namespace {

finished run_probe(const std::vector<std::string>& arguments, bool output_closed = false)
{
    return run_in_session(PLATFORM_PROBE, arguments, output_closed);
}

// The probe's two threads each write 20000 numbered lines while the main
// thread writes a block of 0xFFFF bytes.
void expect_threads_output_whole_and_in_order(const finished& run)
{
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

TEST(console, output_of_all_threads_arrives_whole_and_in_order)
{
    expect_threads_output_whole_and_in_order(run_probe({"threads"}));
}

// To a file a long write leaves at once, after what the buffer holds.
TEST(console, output_of_all_threads_arrives_whole_and_in_order_in_a_file)
{
    test_support::scratch_folder folder;
    expect_threads_output_whole_and_in_order(
        run_in_session_to_file(PLATFORM_PROBE, {"threads"}, (folder.path() / "out").string()));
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
