// The Windows error codes as result codes of the platform calls.
#include <gtest/gtest.h>

#include <vector>

#include "platform/win32/system_errors.h"

namespace {

struct error_case {
    const char* what;
    unsigned long code;
    system_call call;
    USHORT expected;
};

void expect_results(const std::vector<error_case>& cases)
{
    for (const error_case& c : cases)
        EXPECT_EQ(result_of_system_error(c.code, c.call), c.expected) << c.what;
}

TEST(system_errors, codes_below_256_are_the_numbers_the_programs_know)
{
    expect_results({
        {"no error", 0, system_call::other, 0},
        {"file not found", 2, system_call::open, 2},
        {"path not found", 3, system_call::open, 3},
        {"too many open files", 4, system_call::open, 4},
        {"access denied", 5, system_call::open, 5},
        {"invalid handle", 6, system_call::other, 6},
        {"not enough memory", 8, system_call::other, 8},
        {"write protected", 19, system_call::other, 19},
        {"sharing violation", 32, system_call::open, 32},
        {"network path not found", 53, system_call::open, 53},
        {"file exists", 80, system_call::open, 80},
        {"invalid parameter", 87, system_call::other, 87},
        {"broken pipe", 109, system_call::pipe_read, 109},
        {"disk full", 112, system_call::other, 112},
        {"invalid name", 123, system_call::open, 123},
        {"file name too long", 206, system_call::open, 206},
        {"bad pipe", 230, system_call::pipe_read, 230},
        {"pipe busy, as it is (nothing waits)", 231, system_call::open, 231},
        {"no data on a read", 232, system_call::pipe_read, 232},
        {"pipe not connected (the host disconnected)", 233, system_call::pipe_read, 233},
        {"pipe not connected on a write", 233, system_call::pipe_write, 233},
        {"more data", 234, system_call::pipe_read, 234},
    });
}

TEST(system_errors, a_pipe_that_is_gone_is_a_broken_pipe)
{
    expect_results({
        {"end of file on a read", 38, system_call::pipe_read, 109},
        {"unexpected network error", 59, system_call::pipe_read, 109},
        {"network name deleted", 64, system_call::pipe_read, 109},
        {"network name deleted on a write", 64, system_call::pipe_write, 109},
        {"session cancelled", 240, system_call::pipe_write, 109},
        {"operation aborted", 995, system_call::pipe_read, 109},
        {"connection aborted", 1236, system_call::pipe_write, 109},
        // A write to a pipe whose other end has closed.
        {"no data on a write: the pipe is being closed", 232, system_call::pipe_write, 109},
    });
}

TEST(system_errors, other_codes)
{
    expect_results({
        {"network name deleted outside a pipe stays", 64, system_call::open, 64},
        {"end of file outside a pipe stays", 38, system_call::other, 38},
        {"already exists is file exists", 183, system_call::open, 80},
        {"a larger code passes for the message", 1231, system_call::open, 1231},
        {"logon failure at an open", 1326, system_call::open, 1326},
        // Behind Samba, a host whose instances are all in use refuses smbd.
        {"a refused connection at an open is a busy pipe", 1225, system_call::open, 231},
        {"a refused connection elsewhere stays", 1225, system_call::other, 1225},
        {"a code beyond 16 bits is a general failure", 0x80070005ul, system_call::other, 31},
    });
}

}  // namespace
