// A remote pipe's handle through the platform calls, in this process (with
// no controlling terminal): it reads and writes like a local pipe, from two
// threads at once, and its ends read as a broken pipe. The server is a real
// sshd on a loopback port; the reference host serves /tmp/CoreFxPipe_<name>.
#include "files.h"
#include "open_pipe.h"
#include "pipe_streams.h"
#include "remote_support.h"
#include "scratch_folder.h"

#include "host/host_session.h"
#include "host/pipe_server.h"

#include "platform/os2_calls.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using remote_tests::wait_limit;

class remote_pipe_io : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!remote_tests::sshd_installed())
            GTEST_SKIP() << remote_tests::SSHD_MISSING;
        std::filesystem::create_directories(folder_ + "/home/.ssh");
        remote_tests::make_key(folder_ + "/client");
        remote_tests::make_key(folder_ + "/locked", "a passphrase");
        server_ = std::make_unique<remote_tests::ssh_server>(folder_ + "/server");
        server_->start({test_support::read_file(folder_ + "/client.pub"),
                        test_support::read_file(folder_ + "/locked.pub")});
        test_support::write_file(folder_ + "/home/.ssh/known_hosts",
                                 server_->known_hosts_line(server_->host_public_key()));
        test_support::write_file(folder_ + "/home/.ssh/config",
                                 server_->config_entry("bbs-test", "IdentityFile " + folder_ + "/client") +
                                     server_->config_entry("bbs-locked", "IdentityFile " + folder_ + "/locked"));
        ::setenv("HOME", (folder_ + "/home").c_str(), 1);
        ::unsetenv("SSH_AUTH_SOCK");
        ::setenv("TMPDIR", "/tmp", 1);  // where the host listens, as on a server
        name_ = test_support::unique_pipe_name();
    }

    void TearDown() override
    {
        if (HasFailure() && server_)
            std::cerr << "sshd log:\n" << server_->log();
        server_.reset();
    }

    std::string argument(const std::string& alias = "bbs-test") const { return "\\\\" + alias + "\\PIPE\\" + name_; }

    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
    std::string name_;
    std::unique_ptr<remote_tests::ssh_server> server_;
};

TEST_F(remote_pipe_io, two_threads_read_and_write_at_once_and_the_hosts_end_reads_as_109)
{
    tarvik_host::pipe_server server(name_);
    test_support::expect_two_way_stream(server, argument(), true);
}

// The host closes once it has read the end, as hosts do; DosClose returns
// when the connection is over.
TEST_F(remote_pipe_io, closing_the_handle_ends_the_hosts_stream)
{
    tarvik_host::pipe_server server(name_);
    HFILE pipe = 0;
    ASSERT_EQ(test_support::open_pipe(argument(), &pipe), NO_ERROR);
    auto host = server.accept(wait_limit);
    ASSERT_TRUE(host);
    tarvik_host::bytes_read rest;
    std::thread host_thread([&] {
        rest = host->read_to_end(wait_limit);
        host->close();
    });
    USHORT written = 0;
    ASSERT_EQ(DosWrite(pipe, "last words", 10, &written), NO_ERROR);
    EXPECT_EQ(DosClose(pipe), NO_ERROR);
    host_thread.join();
    EXPECT_EQ(rest.status, tarvik_host::io_status::peer_closed);
    EXPECT_EQ(rest.bytes, "last words");
    EXPECT_EQ(DosClose(pipe), ERROR_INVALID_HANDLE);
}

// Descriptors this process has open.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// As on a local pipe: a held write whose send fails is the result of the read
// that sent it, also when that read could be served from bytes already
// received.
TEST_F(remote_pipe_io, a_failed_held_send_is_the_result_of_the_read_that_made_it)
{
    tarvik_host::pipe_server server(name_);
    HFILE pipe = 0;
    ASSERT_EQ(test_support::open_pipe(argument(), &pipe), NO_ERROR);
    auto host = server.accept(wait_limit);
    ASSERT_TRUE(host);
    ASSERT_TRUE(host->write("gh"));
    char byte = 0;
    USHORT count = 0;
    ASSERT_EQ(DosRead(pipe, &byte, 1, &count), NO_ERROR);  // this thread reads: its writes are held
    EXPECT_EQ(byte, 'g');
    // The host's end closes here (one descriptor of this process); the
    // channel's end then closes the pump's side of the handle (one more):
    // sends fail from then on.
    std::size_t before_the_end = open_descriptors();
    host->close();
    auto deadline = std::chrono::steady_clock::now() + wait_limit;
    while (open_descriptors() + 2 > before_the_end && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    USHORT written = 0;
    EXPECT_EQ(DosWrite(pipe, "k", 1, &written), NO_ERROR) << "held: nothing was sent yet";
    byte = 0;
    EXPECT_EQ(DosRead(pipe, &byte, 1, &count), ERROR_BROKEN_PIPE);
    EXPECT_EQ(byte, 0);
    EXPECT_EQ(DosRead(pipe, &byte, 1, &count), NO_ERROR);
    EXPECT_EQ(byte, 'h') << "what the host sent is still there";
    EXPECT_EQ(DosClose(pipe), NO_ERROR);
}

// DosExit right after a write: every byte still reaches the host, then the
// end of the stream.
TEST_F(remote_pipe_io, what_was_written_before_dosexit_reaches_the_host)
{
    tarvik_host::pipe_server server(name_);
    test_support::expect_writes_before_dosexit_to_arrive(server, argument());
}

TEST_F(remote_pipe_io, with_no_terminal_to_ask_for_a_passphrase_the_login_is_refused_with_5)
{
    tarvik_host::pipe_server server(name_);
    HFILE pipe = 0;
    EXPECT_EQ(test_support::open_pipe(argument("bbs-locked"), &pipe), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(server.accept(std::chrono::milliseconds(0)));
}

}  // namespace
