// The shell's job control: a client that is stopped, sent to the background
// and brought back goes on reading the keyboard. While it is in the
// background, a read of the terminal stops it, as it stops any program
// there, rather than losing the terminal for good.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "binaries.h"

namespace reliability {
namespace {

using tarvik_host::show_bytes;
using tarvik_host::unique_fd;

// Reads from the connection until `byte` came (true) or the limit passed.
bool host_receives(int connection, char byte, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready = {connection, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1)
            return false;
        char got[256];
        ssize_t count = ::recv(connection, got, sizeof got, 0);
        if (count <= 0)
            return false;
        if (std::string(got, static_cast<std::size_t>(count)).find(byte) != std::string::npos)
            return true;
    }
}

class job_control : public binary_runs {};

TEST_F(job_control, a_client_brought_back_to_the_foreground_reads_keys_again)
{
    std::string folder = make_run_folder("run");
    std::string pipe = test_support::unique_pipe_name("jobs");
    unique_fd listener = listen_at(test_support::socket_path(base_.path().string(), pipe));
    ASSERT_TRUE(listener);
    test_support::program_options options;
    options.arguments = {"--norc", "--noprofile", "-i"};
    options.environment = {{"PS1", "$ "}, {"TMPDIR", base_.path().string()}};
    options.working_directory = path_of(folder, "");
    test_support::program_run shell("/bin/bash", options);
    ASSERT_TRUE(shell.wait_for_terminal("$ ", wait_limit));

    shell.type(std::string(TARVIK2.binary) + " '\\\\.\\PIPE\\" + pipe + "'\n");
    unique_fd connection = accept_within(listener.get(), wait_limit);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(shell.wait_for_output(connected_text(TARVIK2), wait_limit)) << show_bytes(shell.output());
    ucred client{};
    socklen_t size = sizeof client;
    ASSERT_EQ(::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &client, &size), 0);
    shell.type("a");
    ASSERT_TRUE(host_receives(connection.get(), 'a', wait_limit));

    ::kill(client.pid, SIGSTOP);
    ASSERT_TRUE(shell.wait_for_terminal("Stopped", wait_limit)) << show_bytes(shell.terminal());
    // In the background, while the shell sleeps and nobody else reads the
    // terminal, a line is typed (the shell has put the terminal back into
    // line mode): the client's read of it stops the client until fg, and
    // the line is the client's after all.
    shell.type("bg; sleep 1; fg\n");
    ASSERT_TRUE(shell.wait_for_output(" &\n", wait_limit)) << show_bytes(shell.output());
    shell.type("x\n");
    EXPECT_TRUE(host_receives(connection.get(), 'x', wait_limit)) << show_bytes(shell.terminal());

    // Ends the client, stopped or not; the shell goes with the test.
    ::kill(client.pid, SIGTERM);
    ::kill(client.pid, SIGCONT);
}

}  // namespace
}  // namespace reliability
