// The private smbd itself: it runs in its own folder, hands a pipe to the
// socket the fixture names for it, knows its user and no other password,
// follows the settings it is given, and stops and dies when told.
#include "smb_server.h"
#include "smbd_suite.h"
#include "smbc_pipe.h"

#include "daemon.h"
#include "wait_limit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using smb_tests::smb_server;
using smb_tests::smb_settings;
using smb_tests::smbc_login;
using smb_tests::smbc_pipe;

// ---- bytes written by hand, independent of the host library ----------------

uint32_t big_endian_u32(const std::string& bytes, size_t at)
{
    return uint32_t(uint8_t(bytes[at])) << 24 | uint32_t(uint8_t(bytes[at + 1])) << 16 |
           uint32_t(uint8_t(bytes[at + 2])) << 8 | uint32_t(uint8_t(bytes[at + 3]));
}

uint16_t little_endian_u16(const std::string& bytes, size_t at)
{
    return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8);
}

uint32_t little_endian_u32(const std::string& bytes, size_t at)
{
    return uint32_t(little_endian_u16(bytes, at)) | uint32_t(little_endian_u16(bytes, at + 2)) << 16;
}

// Reads exactly `count` bytes, or fewer when the stream ends or stays
// silent for the wait limit.
std::string read_count(int fd, size_t count)
{
    std::string bytes;
    while (bytes.size() < count) {
        pollfd wait = {fd, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(test_support::wait_limit.count())) <= 0)
            break;
        char buffer[4096];
        ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, count - bytes.size()));
        if (got <= 0)
            break;
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

// A one-client listener at a pipe's socket that answers smbd's hand-over as
// Samba describes it (a reply of the request's level, byte mode), writes
// `greeting` and keeps what the client writes back.
class handover_listener {
public:
    handover_listener(const std::string& path, std::string greeting, size_t expected) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot listen at " + path + ": " + std::strerror(errno));
        thread_ = std::thread([this, greeting = std::move(greeting), expected] { serve(greeting, expected); });
    }
    ~handover_listener()
    {
        ::shutdown(fd_, SHUT_RDWR);
        finish();
        ::close(fd_);
        ::unlink(path_.c_str());
    }

    // Waits until the client is done; then the request's level and length
    // and what the client wrote are known.
    void finish()
    {
        if (thread_.joinable())
            thread_.join();
    }
    uint32_t level() const { return level_; }
    uint32_t request_length() const { return length_; }
    const std::string& received() const { return received_; }

private:
    void serve(const std::string& greeting, size_t expected)
    {
        pollfd wait = {fd_, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(test_support::wait_limit.count())) <= 0)
            return;
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        std::string head = read_count(client, 4);
        if (head.size() == 4) {
            length_ = big_endian_u32(head, 0);
            std::string body = read_count(client, length_);
            if (body.size() >= 8 && body.compare(0, 4, "NPAM") == 0) {
                level_ = little_endian_u32(body, 4);
                std::string reply("\0\0\0\x20NPAM", 8);
                for (int twice = 0; twice < 2; ++twice)
                    for (int shift = 0; shift < 32; shift += 8)
                        reply += char(level_ >> shift & 0xff);
                reply += std::string("\x01\x00\xff\x00\0\0\0\0\x00\x10\0\0\0\0\0\0\0\0\0\0", 20);
                reply += greeting;
                [[maybe_unused]] auto put = ::write(client, reply.data(), reply.size());
                received_ = read_count(client, expected);
            }
        }
        ::close(client);
    }

    std::string path_;
    int fd_ = -1;
    std::thread thread_;
    uint32_t level_ = 0;
    uint32_t length_ = 0;
    std::string received_;
};

// An SMB2 NEGOTIATE offering `dialects` (no negotiate contexts, so 3.1.1 is
// not among them), sent on a fresh connection: the response's status,
// security mode and dialect.
struct negotiated {
    bool answered = false;
    uint32_t status = 0;
    uint16_t security_mode = 0;
    uint16_t dialect = 0;
};

negotiated negotiate(int port, const std::vector<uint16_t>& dialects)
{
    std::string message(64, '\0');
    message.replace(0, 4, "\xfeSMB");
    message[4] = 64;  // header size
    message[14] = 1;  // credits asked for
    std::string body(36, '\0');
    body[0] = 36;
    body[2] = char(dialects.size());
    body[4] = 1;  // signing enabled
    for (uint16_t dialect : dialects) {
        body += char(dialect & 0xff);
        body += char(dialect >> 8);
    }
    message += body;
    std::string frame(4, '\0');
    frame[2] = char(message.size() >> 8);
    frame[3] = char(message.size() & 0xff);
    frame += message;

    negotiated result;
    int fd = test_support::connect_to_loopback(port);
    if (fd >= 0 && ::write(fd, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size())) {
        std::string head = read_count(fd, 4);
        if (head.size() == 4) {
            std::string reply = read_count(fd, big_endian_u32(head, 0) & 0xffffff);
            if (reply.size() >= 64 + 6 && reply.compare(0, 4, "\xfeSMB") == 0) {
                result.answered = true;
                result.status = little_endian_u32(reply, 8);
                result.security_mode = little_endian_u16(reply, 64 + 2);
                result.dialect = little_endian_u16(reply, 64 + 4);
            }
        }
    }
    if (fd >= 0)
        ::close(fd);
    return result;
}

constexpr uint32_t STATUS_SUCCESS = 0;
constexpr uint16_t SIGNING_REQUIRED = 0x0002;
const std::vector<uint16_t> UP_TO_3_02 = {0x0202, 0x0210, 0x0300, 0x0302};

mode_t mode_of(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// ---- one smbd for the cases that do not change it ---------------------------

class smb_server_running : public smb_tests::smbd_suite {};

TEST_F(smb_server_running, keeps_its_files_in_its_folder_and_listens_on_loopback_only)
{
    EXPECT_EQ(mode_of(server().pipe_folder()), 0700u);
    EXPECT_EQ(server().pipe_folder(), server().ncalrpc_dir() + "/np");
    EXPECT_EQ(server().pipe_socket("BBS-Test"), server().pipe_folder() + "/bbs-test");
    EXPECT_GT(server().port(), 0);
    EXPECT_TRUE(negotiate(server().port(), UP_TO_3_02).answered) << server().log();
}

TEST_F(smb_server_running, hands_a_pipe_to_its_socket_and_carries_bytes_both_ways)
{
    handover_listener host(server().pipe_socket("Fixture"), "hello from the host", 5);
    smbc_pipe client(server(), "Fixture");
    ASSERT_EQ(client.open_error(), 0) << std::strerror(client.open_error()) << "\n" << server().log();
    EXPECT_EQ(client.read_exact(19), "hello from the host");
    EXPECT_TRUE(client.write("keys!"));
    host.finish();
    EXPECT_GE(host.level(), 5u);
    EXPECT_EQ(host.received(), "keys!");
    EXPECT_GT(host.request_length(), 12u);
}

TEST_F(smb_server_running, refuses_a_pipe_without_a_socket_and_a_wrong_password)
{
    smbc_pipe missing(server(), "nobody-listens-here");
    EXPECT_EQ(missing.open_error(), ENOENT);

    smbc_login wrong;
    wrong.password = "not-" + server().password();
    smbc_pipe refused(server(), "nobody-listens-here", wrong);
    EXPECT_FALSE(refused.is_open());
    EXPECT_TRUE(refused.open_error() == EACCES || refused.open_error() == EPERM)
        << std::strerror(refused.open_error());

    smbc_login stranger;
    stranger.user = "no-such-user-here";
    smbc_pipe unknown(server(), "nobody-listens-here", stranger);
    EXPECT_TRUE(unknown.open_error() == EACCES || unknown.open_error() == EPERM)
        << std::strerror(unknown.open_error());
}

TEST_F(smb_server_running, signs_only_when_asked)
{
    negotiated answer = negotiate(server().port(), UP_TO_3_02);
    ASSERT_TRUE(answer.answered);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.security_mode & SIGNING_REQUIRED, 0);
}

// ---- servers of other settings, each started for its case -------------------

class smb_server_settings : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = smb_tests::smbd_unavailable(); !why.empty())
            GTEST_SKIP() << why;
    }
};

TEST_F(smb_server_settings, protocol_bounds_and_signing_reach_the_negotiation)
{
    struct row {
        const char* min;
        const char* max;
        bool signing;
        std::vector<uint16_t> offered;
        uint32_t status;  // 0: success with `dialect`
        uint16_t dialect;
    };
    const uint32_t NOT_SUPPORTED = 0xC00000BB;
    const row rows[] = {
        {"SMB2_02", "SMB2_02", false, UP_TO_3_02, STATUS_SUCCESS, 0x0202},
        {"SMB2_10", "SMB2_10", false, UP_TO_3_02, STATUS_SUCCESS, 0x0210},
        {"SMB3_00", "SMB3_00", false, UP_TO_3_02, STATUS_SUCCESS, 0x0300},
        {"SMB3_02", "SMB3_02", true, UP_TO_3_02, STATUS_SUCCESS, 0x0302},
        {"SMB3_00", "SMB3_11", false, {0x0202, 0x0210}, NOT_SUPPORTED, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.min) + ".." + r.max + (r.signing ? " signing" : ""));
        smb_settings settings;
        settings.min_protocol = r.min;
        settings.max_protocol = r.max;
        settings.signing_required = r.signing;
        smb_server server(settings);
        server.start();
        negotiated answer = negotiate(server.port(), r.offered);
        ASSERT_TRUE(answer.answered) << server.log();
        EXPECT_EQ(answer.status, r.status);
        if (r.status == STATUS_SUCCESS) {
            EXPECT_EQ(answer.dialect, r.dialect);
            EXPECT_EQ((answer.security_mode & SIGNING_REQUIRED) != 0, r.signing);
        }
    }
}

TEST_F(smb_server_settings, encryption_required_turns_away_a_client_that_cannot_encrypt)
{
    smb_settings settings;
    settings.encryption_required = true;
    smb_server server(settings);
    server.start();

    smbc_login plain;
    plain.max_protocol = "SMB2_10";  // encryption came with SMB 3
    smbc_pipe refused(server, "nobody-listens-here", plain);
    EXPECT_FALSE(refused.is_open());
    EXPECT_NE(refused.open_error(), ENOENT) << "the pipe was looked for without encryption";

    smbc_login sealed;
    sealed.encrypt = true;
    smbc_pipe admitted(server, "nobody-listens-here", sealed);
    EXPECT_EQ(admitted.open_error(), ENOENT) << std::strerror(admitted.open_error()) << "\n" << server.log();
}

TEST_F(smb_server_settings, stops_and_dies_when_told_and_starts_again)
{
    smb_server server;
    server.start();
    int first_port = server.port();
    ASSERT_TRUE(negotiate(first_port, UP_TO_3_02).answered);

    server.stop();
    EXPECT_FALSE(server.running());
    EXPECT_FALSE(negotiate(first_port, UP_TO_3_02).answered);

    server.start();
    handover_listener host(server.pipe_socket("dies"), "x", 1);
    smbc_pipe client(server, "dies");
    ASSERT_EQ(client.open_error(), 0) << server.log();
    ASSERT_EQ(client.read_exact(1), "x");
    // Killed under an open pipe: the client's next read fails.
    server.kill();
    EXPECT_FALSE(server.running());
    EXPECT_EQ(client.read_exact(1), "");
    EXPECT_NE(client.last_error(), 0);
    client.write("y");  // lets the listener end
}

}  // namespace
