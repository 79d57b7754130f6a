// An SMB pipe's handle through the platform calls, in this process (with no
// controlling terminal): it reads and writes like a local pipe, from two
// threads at once, and its ends read as a broken pipe; and which transport
// a server gets. The server is the tests' private smbd with the reference
// host behind it.
#include "smb_client_support.h"
#include "smbd_suite.h"

#include "console_capture.h"
#include "files.h"
#include "open_pipe.h"
#include "pipe_streams.h"
#include "scratch_folder.h"
#include "wait_limit.h"

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "host/stream_pattern.h"

#include "platform/os2_calls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::wait_limit;

class smb_pipe_io : public smb_tests::smbd_suite {
protected:
    void SetUp() override
    {
        smbd_suite::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(config_home());
        ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
        ::setenv("HOME", folder_.c_str(), 1);
        smb_tests::write_client_setup(config_home(), server());
        name_ = test_support::unique_pipe_name();
    }

    std::string config_home() const { return folder_ + "/config"; }
    std::string argument() const { return smb_tests::smb_pipe_argument(server(), name_); }

    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
    std::string name_;
};

// Bytes one at a time, as the relay reads them, then in large pieces.
TEST_F(smb_pipe_io, two_threads_read_and_write_at_once_and_the_hosts_end_reads_as_109)
{
    tarvik_host::pipe_server pipe(name_, 1, server().ncalrpc_dir());
    test_support::expect_two_way_stream(pipe, argument(), false);
}

// The session ends with the handle: what was written first reaches the host,
// which then reads the end of its stream.
TEST_F(smb_pipe_io, closing_the_handle_ends_the_hosts_stream_after_what_was_written)
{
    tarvik_host::pipe_server pipe(name_, 1, server().ncalrpc_dir());
    // smbd's CREATE is answered once the host has taken the connection.
    tarvik_host::bytes_read rest;
    std::thread host_thread([&] {
        auto host = pipe.accept(wait_limit);
        if (host)
            rest = host->read_to_end(wait_limit);
    });
    HFILE handle = 0;
    ASSERT_EQ(test_support::open_pipe(argument(), &handle), NO_ERROR);
    USHORT written = 0;
    ASSERT_EQ(DosWrite(handle, "last words", 10, &written), NO_ERROR);
    EXPECT_EQ(DosClose(handle), NO_ERROR);
    host_thread.join();
    EXPECT_EQ(rest.status, tarvik_host::io_status::peer_closed);
    EXPECT_EQ(rest.bytes, "last words");
    EXPECT_EQ(DosClose(handle), ERROR_INVALID_HANDLE);
}

TEST_F(smb_pipe_io, what_was_written_before_dosexit_reaches_the_host)
{
    tarvik_host::pipe_server pipe(name_, 1, server().ncalrpc_dir());
    test_support::expect_writes_before_dosexit_to_arrive(pipe, argument());
}

TEST_F(smb_pipe_io, with_no_terminal_and_no_credentials_file_the_login_is_refused_with_5)
{
    smb_tests::client_setup setup;
    setup.credentials = false;
    smb_tests::write_client_setup(config_home(), server(), setup);
    tarvik_host::pipe_server pipe(name_, 1, server().ncalrpc_dir());
    test_support::console_capture console;
    ASSERT_TRUE(console.start(folder_ + "/console"));
    HFILE handle = 0;
    USHORT result = test_support::open_pipe(argument(), &handle);
    console.stop();
    EXPECT_EQ(result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(console.all(), "No terminal to ask for the password of " + server().user() + " on " +
                                 server().address() + ": name a credentials file for it in " + config_home() +
                                 "/tarvik/servers.\r\n");
    EXPECT_FALSE(pipe.accept(0ms));
}

// ---- which transport ------------------------------------------------------------

// A TCP listener on `address`:445 that accepts and closes at once; -1 where
// the port cannot be had here.
int smb_port_listener(const char* address)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(445);
    ::inet_pton(AF_INET, address, &where.sin_addr);
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// What an open of \\SERVER\PIPE\x told, and its result.
std::pair<USHORT, std::string> open_told(const std::string& server, const std::string& console_path)
{
    test_support::console_capture console;
    if (!console.start(console_path))
        return {0xFFFF, {}};
    HFILE handle = 0;
    USHORT result = test_support::open_pipe("\\\\" + server + "\\PIPE\\x", &handle);
    console.stop();
    if (result == NO_ERROR)
        DosClose(handle);
    return {result, console.all()};
}

TEST_F(smb_pipe_io, a_server_without_a_line_gets_smb_when_its_smb_port_answers_else_ssh)
{
    int listener = smb_port_listener("127.0.0.2");
    if (listener < 0)
        GTEST_SKIP() << "port 445 of 127.0.0.2 cannot be had here";
    std::thread acceptor([&] {
        pollfd ready = {listener, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait_limit.count())) != 1)
            return;
        int taken = ::accept(listener, nullptr, nullptr);
        char request[65536];
        EXPECT_GT(::recv(taken, request, sizeof request, 0), 0);  // the NEGOTIATE, then the end
        ::close(taken);
    });
    // SMB: the answer on 445 decides, and the server then closes.
    auto [smb_result, smb_told] = open_told("127.0.0.2", folder_ + "/smb");
    acceptor.join();
    EXPECT_EQ(smb_result, ERROR_BAD_NETPATH);
    EXPECT_EQ(smb_told, "Cannot use SMB with 127.0.0.2: it closed the connection.\r\n");
    // A line naming SMB takes its port (here one nothing listens on).
    test_support::write_file(config_home() + "/tarvik/servers", "127.0.0.2 smb 1\n");
    auto [port_result, port_told] = open_told("127.0.0.2", folder_ + "/port");
    EXPECT_EQ(port_result, ERROR_BAD_NETPATH);
    EXPECT_EQ(port_told, "Cannot reach 127.0.0.2 on port 1: Connection refused.\r\n");
    // A line naming SSH, and a server whose SMB port does not answer: SSH.
    test_support::write_file(config_home() + "/tarvik/servers", "127.0.0.2 ssh\n");
    for (const char* server : {"127.0.0.2", "127.0.0.3"}) {
        SCOPED_TRACE(server);
        auto [ssh_result, ssh_told] = open_told(server, folder_ + "/ssh" + server);
        EXPECT_EQ(ssh_result, ERROR_BAD_NETPATH);
        EXPECT_EQ(ssh_told.rfind("Cannot reach " + std::string(server) + ": ", 0), 0u) << ssh_told;
        EXPECT_EQ(ssh_told.find("SMB"), std::string::npos) << ssh_told;
    }
    pollfd more = {listener, POLLIN, 0};
    EXPECT_EQ(::poll(&more, 1, 0), 0) << "the SMB port was tried again";
    ::close(listener);
}

// Peak resident memory of this process, in KiB.
long peak_kib()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        return -1;
    char line[256];
    long peak = -1;
    while (std::fgets(line, sizeof line, status))
        if (std::sscanf(line, "VmHWM: %ld", &peak) == 1)
            break;
    std::fclose(status);
    return peak;
}

// A reader slower than the host keeps the pump's queue toward it from ever
// emptying; the bytes already passed on must still be let go, or the queue
// grows with everything relayed.
TEST_F(smb_pipe_io, a_reader_slower_than_the_host_keeps_the_clients_memory_bounded)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory back, so the peak says nothing here";
#endif
    constexpr std::size_t total = 64u << 20;
    const std::string chunk = tarvik_host::stream_pattern(0, 1 << 20);
    tarvik_host::pipe_server pipe(name_, 1, server().ncalrpc_dir());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (auto host = pipe.accept(wait_limit)) {
            for (std::size_t done = 0; done < total && host->write(chunk); done += chunk.size()) {
            }
            host->close();
        }
        ::_exit(0);
    }
    HFILE handle = 0;
    ASSERT_EQ(test_support::open_pipe(argument(), &handle), NO_ERROR);
    const long before = peak_kib();
    std::size_t received = 0;
    USHORT result = NO_ERROR;
    for (int reads = 1; result == NO_ERROR; ++reads) {
        char buffer[16384];
        USHORT got = 0;
        result = DosRead(handle, buffer, sizeof buffer, &got);
        received += got;
        if (reads % 16 == 0)
            std::this_thread::sleep_for(5ms);
    }
    const long growth = peak_kib() - before;
    DosClose(handle);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(received, total);
    EXPECT_LT(growth, 16 * 1024) << "KiB of peak memory grew while relaying " << (total >> 20) << " MiB";
}

}  // namespace
