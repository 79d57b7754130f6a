#include "remote_clients.h"

#include "bytes.h"
#include "wait_limit.h"

#include "host/stream_pattern.h"
#include "host/transcript.h"

#include <gtest/gtest.h>

#include <thread>

namespace test_support {

using tarvik_host::show_bytes;

std::unique_ptr<program_run> start_remote_client(const client_program& which, const std::string& folder,
                                                 const std::string& argument,
                                                 const std::map<std::string, std::string>& environment)
{
    program_options options;
    options.arguments = {argument};
    options.environment = {
        {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", folder + "/home"}, {"TMPDIR", folder + "/work"}};
    for (const auto& [name, value] : environment)
        options.environment[name] = value;
    options.working_directory = folder + "/work";
    return std::make_unique<program_run>(which.binary, options);
}

void expect_clean_end(program_run& client)
{
    EXPECT_EQ(client.wait_exit(), 0) << show_bytes(client.output()) << "\nterminal: " << client.terminal();
    EXPECT_TRUE(client.terminal_restored());
}

void expect_connected(program_run& client, const client_program& which)
{
    ASSERT_TRUE(client.wait_for_output(which.connected()))
        << show_bytes(client.output()) << "\nterminal: " << client.terminal();
}

void expect_keys_during_a_long_stream(tarvik_host::pipe_server& pipe, const client_program& tarvik2,
                                      const std::function<std::unique_ptr<program_run>()>& start)
{
    const std::size_t stream_size = 4 << 20;
    const std::string stream = tarvik_host::stream_pattern(0, stream_size);
    const std::string keys = "The quick brown fox\r\x13\x11 jumps 0123456789";
    std::string keys_at_host;
    std::thread host_thread([&] {
        auto host = pipe.accept(wait_limit);
        if (host) {
            EXPECT_TRUE(host->write(stream)) << to_string(host->last_write_status());
            keys_at_host = host->read_exact(keys.size(), wait_limit).bytes;
            host->write("\r\nkeys done\r\n");
            host->close();
        }
    });
    auto client = start();
    bool flowing = client->wait_for_output(tarvik2.connected());
    EXPECT_TRUE(flowing) << show_bytes(client->output()) << "\nterminal: " << client->terminal();
    const std::size_t begin = tarvik2.connected().size();
    for (std::size_t k = 0; flowing && k < keys.size(); ++k) {
        flowing = client->wait_for_output_size(begin + (k + 1) * (stream_size / (keys.size() + 1)));
        EXPECT_TRUE(flowing) << "key " << k;
        if (flowing)
            client->type(keys.substr(k, 1));
    }
    if (!flowing) {
        client.reset();  // killed: the host's bounded reads and writes end
        host_thread.join();
        return;
    }
    EXPECT_TRUE(client->wait_for_output("keys done\r\n" + BROKEN_PIPE));
    expect_clean_end(*client);
    host_thread.join();
    EXPECT_EQ(show_bytes(keys_at_host), show_bytes(keys));
    const std::string expected = tarvik2.connected() + stream + "\r\nkeys done\r\n" + BROKEN_PIPE;
    EXPECT_EQ(client->output().size(), expected.size());
    EXPECT_TRUE(same_bytes(client->output(), expected));
}

void expect_broken_pipe_after_a_cut(tarvik_host::pipe_server& pipe, program_run& client, const client_program& which,
                                    const connection_cut& cut, const std::string& shown)
{
    auto host = pipe.accept(wait_limit);
    ASSERT_TRUE(host) << show_bytes(client.output()) << "\nterminal: " << client.terminal();
    cut(*host, client);
    EXPECT_TRUE(client.wait_for_output(BROKEN_PIPE));
    expect_clean_end(client);
    EXPECT_TRUE(same_bytes(client.output(), which.connected() + shown + BROKEN_PIPE))
        << show_bytes(client.output().substr(0, 300));
}

void expect_ctrl_c_ends_the_session(tarvik_host::pipe_server& pipe, program_run& client,
                                    const client_program& tarvik2)
{
    auto host = pipe.accept(wait_limit);
    ASSERT_TRUE(host) << show_bytes(client.output()) << "\nterminal: " << client.terminal();
    ASSERT_TRUE(host->write("hello"));
    ASSERT_TRUE(client.wait_for_output(tarvik2.connected() + "hello"));
    client.type("\x03");  // Ctrl-C
    expect_clean_end(client);
    EXPECT_EQ(host->read_to_end(wait_limit).status, tarvik_host::io_status::peer_closed);
}

}  // namespace test_support
