// A remote pipe's handle through the platform calls, in this process (with
// no controlling terminal): it reads and writes like a local pipe, from two
// threads at once, and its ends read as a broken pipe. The server is a real
// sshd on a loopback port; the reference host serves /tmp/CoreFxPipe_<name>.
#include "bytes.h"
#include "files.h"
#include "open_pipe.h"
#include "remote_support.h"
#include "scratch_folder.h"

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "host/stream_pattern.h"

#include "platform/os2_calls.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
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

// Writes all of `bytes` in pieces of up to `piece` bytes; the first result
// that is not 0.
USHORT write_all(HFILE pipe, const std::string& bytes, std::size_t piece)
{
    for (std::size_t done = 0; done < bytes.size();) {
        USHORT count = static_cast<USHORT>(std::min(piece, bytes.size() - done));
        USHORT written = 0;
        USHORT result = DosWrite(pipe, bytes.data() + done, count, &written);
        if (result != NO_ERROR)
            return result;
        done += written;
    }
    return NO_ERROR;
}

TEST_F(remote_pipe_io, two_threads_read_and_write_at_once_and_the_hosts_end_reads_as_109)
{
    const std::string down = tarvik_host::stream_pattern(0, 2 << 20);
    const std::string up = tarvik_host::stream_pattern(17, 1 << 20);
    tarvik_host::pipe_server server(name_);
    std::string at_host;
    std::thread host_thread([&] {
        auto host = server.accept(wait_limit);
        if (!host)
            return;
        std::thread reader([&] { at_host = host->read_exact(up.size(), wait_limit).bytes; });
        EXPECT_TRUE(host->write(down));
        reader.join();
        host->close();
    });

    HFILE pipe = 0;
    ASSERT_EQ(test_support::open_pipe(argument(), &pipe), NO_ERROR);
    USHORT type = 0;
    USHORT attribute = 0;
    EXPECT_EQ(DosQHandType(pipe, &type, &attribute), NO_ERROR);
    EXPECT_EQ(type, HANDTYPE_PIPE);

    USHORT write_result = 0xFFFF;
    std::thread writer([&] { write_result = write_all(pipe, up, 1000); });
    // Bytes one at a time, as the relay reads them; then what a peek shows,
    // read off exactly, as the relays take a run; then in large pieces.
    std::string received;
    USHORT read_result = NO_ERROR;
    std::size_t peeked_in_all = 0;
    while (received.size() < down.size() && read_result == NO_ERROR) {
        char buffer[40000];
        USHORT got = 0;
        if (received.size() >= 100000 && received.size() < 1000000) {
            char shown[sizeof buffer];
            USHORT peeked = 0;
            EXPECT_EQ(DosPeekNmPipe(pipe, shown, sizeof shown, &peeked, nullptr, nullptr), NO_ERROR);
            if (peeked != 0) {
                read_result = DosRead(pipe, buffer, peeked, &got);
                EXPECT_EQ(got, peeked);
                EXPECT_EQ(std::string(buffer, got), std::string(shown, got)) << "at " << received.size();
                received.append(buffer, got);
                peeked_in_all += got;
                continue;
            }
        }
        USHORT count = received.size() < 100000 ? 1 : sizeof buffer;
        read_result = DosRead(pipe, buffer, count, &got);
        received.append(buffer, got);
    }
    EXPECT_GT(peeked_in_all, 0u);
    writer.join();
    host_thread.join();
    EXPECT_EQ(read_result, NO_ERROR);
    EXPECT_EQ(write_result, NO_ERROR);
    EXPECT_TRUE(test_support::same_bytes(received, down));
    EXPECT_TRUE(test_support::same_bytes(at_host, up));

    char byte = 0;
    USHORT got = 0;
    EXPECT_EQ(DosRead(pipe, &byte, 1, &got), ERROR_BROKEN_PIPE);
    EXPECT_EQ(got, 0);
    // A write too large to be held for later meets the end at once.
    const std::string more(60000, 'x');
    USHORT written = 0;
    EXPECT_EQ(DosWrite(pipe, more.data(), static_cast<USHORT>(more.size()), &written), ERROR_BROKEN_PIPE);
    EXPECT_EQ(DosClose(pipe), NO_ERROR);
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
    const std::string last = tarvik_host::stream_pattern(5, 150000);
    tarvik_host::pipe_server server(name_);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HFILE pipe = 0;
        if (test_support::open_pipe(argument(), &pipe) != NO_ERROR || write_all(pipe, last, 30000) != NO_ERROR)
            ::_exit(99);
        DosExit(EXIT_PROCESS, 7);
    }
    auto host = server.accept(wait_limit);
    ASSERT_TRUE(host);
    auto got = host->read_to_end(wait_limit);
    host->close();
    EXPECT_EQ(got.status, tarvik_host::io_status::peer_closed);
    EXPECT_EQ(got.bytes.size(), last.size());
    EXPECT_TRUE(test_support::same_bytes(got.bytes, last));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
}

TEST_F(remote_pipe_io, with_no_terminal_to_ask_for_a_passphrase_the_login_is_refused_with_5)
{
    tarvik_host::pipe_server server(name_);
    HFILE pipe = 0;
    EXPECT_EQ(test_support::open_pipe(argument("bbs-locked"), &pipe), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(server.accept(std::chrono::milliseconds(0)));
}

}  // namespace
