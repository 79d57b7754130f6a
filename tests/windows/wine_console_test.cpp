// The console's modes under wine, seen from console_probe.exe, which runs
// the client in its own console and reports the modes before, while and
// after it runs: escape sequences are processed while connected, and every
// mode is as it was once the client has ended, by the host's end or by
// Ctrl-C.
#include "wine_fixture.h"
#include "windows_programs.h"

#include "host/transcript.h"

#include <cstdio>
#include <sstream>
#include <string>

namespace wine_tests {
namespace {

using tarvik_host::host_session;

constexpr unsigned long VIRTUAL_TERMINAL_PROCESSING = 0x0004;
constexpr unsigned long NO_AUTO_RETURN = 0x0008;
constexpr unsigned long PROCESSED_INPUT = 0x0001;

struct console_modes {
    unsigned long input = 0;
    unsigned long output = 0;
    bool operator==(const console_modes&) const = default;
};

// The modes of the report's line that begins with `when` (the last one of
// several), and the status of an "after" line.
bool modes_in(const std::string& report, const std::string& when, console_modes* modes, unsigned long* status = nullptr)
{
    std::istringstream lines(report);
    std::string line;
    bool found = false;
    while (std::getline(lines, line)) {
        unsigned long input = 0;
        unsigned long output = 0;
        unsigned long exit_status = 0;
        if (line.rfind(when + " ", 0) != 0)
            continue;
        int fields = std::sscanf(line.c_str() + when.size(), " in=%lx out=%lx status=%lu", &input, &output,
                                 &exit_status);
        if (fields >= 2) {
            *modes = {input, output};
            if (status != nullptr && fields == 3)
                *status = exit_status;
            found = true;
        }
    }
    return found;
}

class wine_console : public wine_fixture, public testing::WithParamInterface<const windows_program*> {
protected:
    const windows_program& program() const { return *GetParam(); }

    // Runs the client under the probe until it is connected and has set its
    // modes; returns the probe.
    std::unique_ptr<test_support::program_run> start_probed(console_modes* before, console_modes* connected)
    {
        auto probe = run_exe("console_probe.exe", {std::string(TARVIK_WINDOWS_BIN) + "/" + program().exe,
                                                   pipe_argument()});
        EXPECT_TRUE(probe->wait_for_output("during ")) << probe->output();
        EXPECT_TRUE(probe->wait_for_output("\n", wait_limit)) << probe->output();
        EXPECT_TRUE(modes_in(probe->output(), "before", before)) << probe->output();
        EXPECT_TRUE(modes_in(probe->output(), "during", connected)) << probe->output();
        return probe;
    }

    static void expect_restored(test_support::program_run& probe, const console_modes& before)
    {
        EXPECT_TRUE(probe.wait_for_output("after ")) << probe.output();
        EXPECT_EQ(probe.wait_exit(wait_limit), 0) << probe.output();
        console_modes after;
        unsigned long status = 99;
        ASSERT_TRUE(modes_in(probe.output(), "after", &after, &status)) << probe.output();
        EXPECT_EQ(after, before) << probe.output();
        EXPECT_EQ(status, 0u) << probe.output();
    }
};

TEST_P(wine_console, escape_sequences_are_processed_while_connected_and_the_modes_restored_at_the_end)
{
    program_tests::event checked;
    start_host([&](host_session& host) {
        host.write("hello\x0c");
        checked.wait();
    });
    console_modes before;
    console_modes connected;
    auto probe = start_probed(&before, &connected);
    checked.set();
    EXPECT_EQ(before.output & VIRTUAL_TERMINAL_PROCESSING, 0u) << probe->output();
    EXPECT_EQ(connected.output, before.output | VIRTUAL_TERMINAL_PROCESSING | NO_AUTO_RETURN | 0x0001)
        << probe->output();
    EXPECT_NE(connected.input & PROCESSED_INPUT, 0u) << probe->output();
    expect_restored(*probe, before);
    EXPECT_TRUE(wait_host());
}

TEST_P(wine_console, ctrl_c_restores_the_modes_and_ends_with_status_0)
{
    start_host([&](host_session& host) {
        host.write("hello");
        host.read_to_end(wait_limit);
    });
    console_modes before;
    console_modes connected;
    auto probe = start_probed(&before, &connected);
    probe->type("\x03");
    expect_restored(*probe, before);
    EXPECT_TRUE(wait_host());
}

INSTANTIATE_TEST_SUITE_P(both, wine_console, testing::Values(&tarvik_exe(), &tarvik2_exe()),
                         [](const testing::TestParamInfo<const windows_program*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
}  // namespace wine_tests
