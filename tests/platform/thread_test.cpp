// _beginthread: the routine runs on a thread of its own with the argument
// unchanged and a stack far larger than the area the caller gives.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <set>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace platform_test {
namespace {

struct thread_report {
    std::atomic<int> done{0};
    std::atomic<std::uintptr_t> argument{0};
    std::atomic<std::size_t> stack_size{0};
};

thread_report report;

void record(void* argument)
{
    pthread_attr_t attributes;
    std::size_t size = 0;
    if (::pthread_getattr_np(::pthread_self(), &attributes) == 0) {
        ::pthread_attr_getstacksize(&attributes, &size);
        ::pthread_attr_destroy(&attributes);
    }
    report.argument = reinterpret_cast<std::uintptr_t>(argument);
    report.stack_size = size;
    report.done = 1;
}

TEST(threads, routine_gets_its_argument_and_a_large_stack)
{
    alignas(16) static unsigned char small_area[0x3000];
    void* argument = reinterpret_cast<void*>(std::uintptr_t{0x12345678ABCD});
    int id = _beginthread(record, small_area, sizeof small_area, argument);
    ASSERT_GT(id, 0);
    for (int waits = 0; report.done == 0 && waits < 2000; ++waits)
        DosSleep(10);
    ASSERT_EQ(report.done, 1);
    EXPECT_EQ(report.argument, reinterpret_cast<std::uintptr_t>(argument));
    EXPECT_GE(report.stack_size, 256u * 1024);
}

void nothing(void*) {}

TEST(threads, ids_are_small_positive_and_distinct)
{
    std::set<int> ids;
    for (int i = 0; i < 20; ++i) {
        int id = _beginthread(nothing, nullptr, 0x3000, nullptr);
        EXPECT_GT(id, 0);
        EXPECT_LT(id, 0xFFFF);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 20u);
}

}  // namespace
}  // namespace platform_test
