// What both programs do alike on Windows, tested on each under wine: the
// ends before a connection, a busy pipe, the host's end, files both ways,
// the renaming rule with backslash paths, a cut in the middle, Ctrl-C.
#include "name_transfers.h"
#include "wine_fixture.h"
#include "windows_programs.h"

#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/stream_pattern.h"
#include "host/transcript.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace wine_tests {
namespace {

using tarvik_host::host_session;
using tarvik_host::show_bytes;
using tarvik_host::transfer_end;
using test_support::program_run;

class wine_programs : public wine_fixture, public testing::WithParamInterface<const windows_program*> {
protected:
    const windows_program& program() const { return *GetParam(); }
    std::string connected() const { return program().banner + PIPE_CONNECTED; }

    std::unique_ptr<program_run> start(const std::vector<std::string>& arguments)
    {
        return run_exe(program().exe, arguments);
    }

    static void expect_status(program_run& client, int status)
    {
        EXPECT_EQ(client.wait_exit(wait_limit), status) << show_bytes(client.output());
        EXPECT_FALSE(client.exited_by_signal());
    }
};

struct start_case {
    const char* what;
    std::vector<std::string> arguments;
    std::string after_banner;
};

TEST_P(wine_programs, ends_before_a_connection_show_the_banner_first_and_exit_1)
{
    const start_case cases[] = {
        {"no argument", {}, program().syntax},
        {"no such pipe", {"\\\\.\\PIPE\\nobody_here"},
         "Error 2 opening named pipe \"\\\\.\\PIPE\\nobody_here\"\r\n\r\n"},
        {"no such pipe, forward slashes", {"//./pipe/nobody_here"},
         "Error 2 opening named pipe \"//./pipe/nobody_here\"\r\n\r\n"},
        {"no such folder", {"C:\\no\\such\\file"}, "Error 3 opening named pipe \"C:\\no\\such\\file\"\r\n\r\n"},
        {"a folder", {"C:\\windows"}, "Error 5 opening named pipe \"C:\\windows\"\r\n\r\n"},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = start(c.arguments);
        expect_status(*client, 1);
        EXPECT_EQ(show_bytes(client->output()), show_bytes(program().banner + c.after_banner));
    }
}

TEST_P(wine_programs, the_only_instance_busy_gives_pipe_busy_and_exit_1)
{
    program_tests::event release;
    start_host([&](host_session& host) {
        host.write("first");
        release.wait();
    });
    auto first = start({pipe_argument()});
    ASSERT_TRUE(first->wait_for_output(connected() + "first")) << show_bytes(first->output());

    // The open is tried once and not waited for.
    auto second = start({"//./pipe/" + pipe_name()});
    expect_status(*second, 1);
    EXPECT_EQ(show_bytes(second->output()), show_bytes(program().banner + "Pipe Busy.\r\n"));
    release.set();
    expect_status(*first, 0);
    EXPECT_TRUE(wait_host());
}

TEST_P(wine_programs, the_host_closing_ends_the_client_with_broken_pipe_and_status_0)
{
    const std::string text = "Welcome\r\nlogin: \x1b[1;31mred\x1b[0m\a\n\r";
    const std::string stream = tarvik_host::stream_pattern(0, 100000);
    start_host([&](host_session& host) {
        EXPECT_TRUE(host.write(text));
        EXPECT_TRUE(host.write(stream));
    });
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    EXPECT_TRUE(wait_host());
    EXPECT_TRUE(client->output() == connected() + text + stream + BROKEN_PIPE) << client->output().size();
}

TEST_P(wine_programs, the_host_closing_in_the_middle_of_a_stream_gives_broken_pipe_and_status_0)
{
    const std::string stream = tarvik_host::stream_pattern(0, 300000);
    const std::size_t cut_at = 123457;
    start_host([&](host_session& host) {
        host.end_after(cut_at);
        host.write(stream);
    });
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    EXPECT_TRUE(wait_host());
    EXPECT_TRUE(client->output() == connected() + stream.substr(0, cut_at) + BROKEN_PIPE) << client->output().size();
}

TEST_P(wine_programs, an_instance_the_host_disconnects_gives_pipe_disconnected_and_status_0)
{
    start_host([&](host_session& host) { EXPECT_TRUE(host.write("bye")); }, 1, bridge_end::disconnect);
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    EXPECT_TRUE(wait_host());
    // Disconnecting drops what the client had not read yet.
    std::string output = client->output();
    EXPECT_EQ(output.substr(0, connected().size()), connected());
    EXPECT_EQ(output.substr(output.size() - 20), "Pipe Disconnected!\r\n") << show_bytes(output);
}

TEST_P(wine_programs, files_cross_both_ways_byte_for_byte)
{
    const std::size_t sizes[] = {0, 1, 300, 100000};
    for (std::size_t size : sizes)
        write_file("OUT" + std::to_string(size) + ".DAT", file_bytes(size));
    std::vector<tarvik_host::transfer_report> pushed;
    std::vector<tarvik_host::pull_report> pulled;
    start_host([&](host_session& host) {
        for (std::size_t size : sizes)
            pushed.push_back(program_tests::push_named(host, "IN" + std::to_string(size) + ".DAT", file_bytes(size)));
        for (std::size_t size : sizes)
            pulled.push_back(program_tests::pull_named(host, "OUT" + std::to_string(size) + ".DAT"));
        host.write("done\r\n");
    });
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    ASSERT_TRUE(wait_host());
    ASSERT_EQ(pushed.size(), std::size(sizes));
    ASSERT_EQ(pulled.size(), std::size(sizes));
    std::string shown = connected();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::size_t size = sizes[i];
        std::string name = "IN" + std::to_string(size) + ".DAT";
        EXPECT_EQ(pushed[i].end, transfer_end::acked) << describe(pushed[i]);
        EXPECT_TRUE(read_file(name) == file_bytes(size)) << name;
        shown += receive_progress(name, size);
    }
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        std::size_t size = sizes[i];
        EXPECT_EQ(pulled[i].end, transfer_end::acked) << describe(pulled[i]);
        EXPECT_TRUE(pulled[i].data == file_bytes(size)) << size;
        EXPECT_EQ(pulled[i].end_text, std::to_string(size));
        shown += send_progress(size);
    }
    EXPECT_EQ(show_bytes(client->output()), show_bytes(shown + "done\r\n" + BROKEN_PIPE));
}

// Names keep their backslashes: Windows takes them as they are.
TEST_P(wine_programs, a_received_name_that_exists_is_renamed_with_backslash_paths)
{
    std::filesystem::create_directory(path_of("SUB"));
    std::filesystem::create_directory(path_of("$UB"));
    write_file("SUB/REPORT.TXT", "the old report");
    const std::string stored = program().renamed("SUB\\REPORT.TXT");
    std::string stored_path = stored;
    std::replace(stored_path.begin(), stored_path.end(), '\\', '/');
    write_file(stored_path, "an older copy, longer than the new one will be");
    tarvik_host::transfer_report report;
    start_host([&](host_session& host) { report = program_tests::push_named(host, "SUB\\REPORT.TXT", "new"); });
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_file("SUB/REPORT.TXT"), "the old report");
    EXPECT_EQ(read_file(stored_path), "new");
    EXPECT_EQ(show_bytes(client->output()),
              show_bytes(connected() + "\r\n File exists! Renaming target to " + stored + "\r\n\r\n" +
                         receive_progress(stored, 3) + BROKEN_PIPE));
}

// The output ends with "Broken Pipe!" after whatever the transfer showed.
void expect_broken_pipe_at_the_end(const std::string& output)
{
    ASSERT_GE(output.size(), BROKEN_PIPE.size());
    EXPECT_EQ(output.substr(output.size() - BROKEN_PIPE.size()), BROKEN_PIPE) << show_bytes(output);
}

TEST_P(wine_programs, the_host_closing_while_the_client_receives_gives_broken_pipe_and_status_0)
{
    tarvik_host::transfer_report report;
    start_host([&](host_session& host) {
        tarvik_host::push_options push;
        push.name = "IN.DAT";
        push.data = file_bytes(100000);
        push.end_after = 5000;
        report = tarvik_host::push_file(host, push);
    });
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, transfer_end::host_cut) << describe(report);
    expect_broken_pipe_at_the_end(client->output());
    EXPECT_LT(read_file("IN.DAT").size(), 5000u);
}

TEST_P(wine_programs, the_host_closing_while_the_client_sends_gives_broken_pipe_and_status_0)
{
    write_file("OUT.DAT", file_bytes(100000));
    tarvik_host::pull_report report;
    start_host([&](host_session& host) {
        tarvik_host::pull_options pull;
        pull.name = "OUT.DAT";
        pull.end_after = 16;  // the command, ENQ, the header frame and two answers
        report = tarvik_host::pull_file(host, pull);
    });
    auto client = start({pipe_argument()});
    expect_status(*client, 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(report.end, transfer_end::host_cut) << describe(report);
    expect_broken_pipe_at_the_end(client->output());
}

TEST_P(wine_programs, ctrl_c_while_connected_ends_the_client_with_status_0)
{
    start_host([&](host_session& host) {
        host.write("hello");
        // The client's end reaches the host as the end of the stream.
        EXPECT_EQ(host.read_to_end(wait_limit).status, tarvik_host::io_status::peer_closed);
    });
    auto client = start({pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected() + "hello")) << show_bytes(client->output());
    client->type("\x03");
    expect_status(*client, 0);
    EXPECT_TRUE(wait_host());
    EXPECT_EQ(show_bytes(client->output()), show_bytes(connected() + "hello"));
}

INSTANTIATE_TEST_SUITE_P(both, wine_programs, testing::Values(&tarvik_exe(), &tarvik2_exe()),
                         [](const testing::TestParamInfo<const windows_program*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
}  // namespace wine_tests
