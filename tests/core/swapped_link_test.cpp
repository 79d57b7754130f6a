// A link swapped by someone on the machine between the client's check of a
// host's file name and its use: the check passes (the link stays inside),
// the open finds the link leading out and fails, and nothing outside is read
// or written. Every openat2 and openat of this program passes through the
// test's own functions (lookup_hooks.h), which swap the link at a chosen
// look-up; each test runs with the kernel's openat2 and with the layer's own
// walk.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "lookup_hooks.h"
#include "transfer_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvik_host;
using test_support::openat2_answer;

class swapped_link : public test_support::transfer_fixture, public testing::WithParamInterface<openat2_answer> {
protected:
    void SetUp() override
    {
        transfer_fixture::SetUp();
        test_support::answer_openat2(GetParam());
        fs::create_directories(base_ + "/outside");
        test_support::write_file(base_ + "/outside/data.txt", "outside");
        write_work_file("sub/data.txt", "inside");
        fs::create_symlink("sub", work_ + "/door");
    }

    void TearDown() override
    {
        test_support::clear_lookup_hooks();
        transfer_fixture::TearDown();
    }

    // Points door outside at the nth look-up of a name that starts with it.
    void swap_door_at(unsigned nth)
    {
        test_support::before_lookup("door", nth, [this] {
            fs::create_symlink(base_ + "/outside", work_ + "/door.new");
            fs::rename(work_ + "/door.new", work_ + "/door");
            swapped = true;
        });
    }

    bool swapped = false;
};

TEST_P(swapped_link, a_file_sent_through_a_link_swapped_after_the_check_is_not_read)
{
    // The check looks the name up once; the open is the second look-up.
    swap_door_at(2);
    pull_options options;
    options.name = "door\\data.txt";
    options.answer_timeout = std::chrono::seconds(10);
    pull_report sent = pull(options);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(sent.end, transfer_end::client_cancelled) << describe(sent);
    EXPECT_EQ(sent.data, "");
    EXPECT_EQ(shown(), "\r\n Error 5 opening file \"door\\data.txt\"\r\n\r\n");
}

TEST_P(swapped_link, a_file_received_through_a_link_swapped_after_the_check_is_not_made)
{
    // The check looks up the name and, since it does not exist yet, its
    // folder: the third look-up is the first of the use.
    swap_door_at(3);
    push_options options;
    options.name = "door\\made.txt";
    options.data = "from the host";
    options.answer_timeout = std::chrono::seconds(10);
    transfer_report received = push(options);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(received.end, transfer_end::client_cancelled) << describe(received);
    EXPECT_EQ(shown(), "\r\n Error 5 opening (creating) file \"door\\made.txt\"\r\n\r\n");
    EXPECT_FALSE(fs::exists(base_ + "/outside/made.txt"));
    EXPECT_FALSE(fs::exists(work_ + "/sub/made.txt"));
}

INSTANTIATE_TEST_SUITE_P(resolvers, swapped_link, testing::Values(openat2_answer::kernel, openat2_answer::missing),
                         [](const testing::TestParamInfo<openat2_answer>& info) {
                             return std::string(info.param == openat2_answer::kernel ? "openat2" : "openat2_missing");
                         });

}  // namespace
