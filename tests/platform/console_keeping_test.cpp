// The console's lock stays with the thread that wrote last. Seen from
// outside, in a child process whose standard output is a pipe: a thread
// that ends, waits at the critical section's gate or runs without calling
// the layer never holds up another thread's output, nor loses its own.
#include <string>

#include <gtest/gtest.h>

#include "platform_fixtures.h"

namespace platform_test {
namespace {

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
        finished run = run_in_session(KEEPING_PROBE, {c.what});
        EXPECT_TRUE(run.exited) << c.what;
        EXPECT_EQ(run.status, c.status) << c.what;
        EXPECT_EQ(run.output, c.output) << c.what;
    }
}

}  // namespace
}  // namespace platform_test
