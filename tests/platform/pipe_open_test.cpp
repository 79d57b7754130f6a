// Opening pipes by name: which names reach the local socket, and the result
// of each way an open can fail.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "platform_fixtures.h"
#include "platform/posix/socket_listing.h"

namespace platform_test {
namespace {

constexpr uid_t NOBODY = 65534;

class pipe_open : public testing::Test {
protected:
    scratch_folder folder;

    std::string socket_of(const std::string& pipe) const { return socket_path(folder.path(), pipe); }

    // Opens the name and, when it succeeds, checks that the host accepts the
    // connection and sees a byte written through it.
    void expect_connects(pipe_host& host, const std::string& name)
    {
        HFILE pipe = 0;
        ASSERT_EQ(open_pipe(name, &pipe), NO_ERROR) << name;
        int connection = host.accept();
        ASSERT_GE(connection, 0) << name;
        USHORT written = 0;
        EXPECT_EQ(DosWrite(pipe, "k", 1, &written), NO_ERROR);
        char got = 0;
        EXPECT_TRUE(read_exactly(connection, &got, 1));
        EXPECT_EQ(got, 'k');
        ::close(connection);
        EXPECT_EQ(DosClose(pipe), NO_ERROR);
    }
};

TEST_F(pipe_open, accepted_name_forms_reach_the_local_socket)
{
    pipe_host host(socket_of("bbs"));
    char own_host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(::gethostname(own_host, sizeof own_host - 1), 0);
    std::string shouted = own_host;
    for (char& c : shouted)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    for (const std::string& name : {
             std::string("\\\\.\\PIPE\\bbs"),
             std::string("//./pipe/bbs"),
             std::string("/\\./Pipe\\bbs"),
             std::string("\\\\localhost\\PIPE\\bbs"),
             std::string("\\\\LocalHost\\pIpE\\bbs"),
             "\\\\" + std::string(own_host) + "\\PIPE\\bbs",
             "\\\\" + shouted + "\\PIPE\\bbs",
         })
        expect_connects(host, name);
}

TEST_F(pipe_open, name_after_the_prefix_is_taken_byte_for_byte)
{
    // Backslashes and case inside the name belong to the name.
    pipe_host host(socket_of("Room\\One"));
    expect_connects(host, "//./PIPE/Room\\One");
    HFILE pipe = 0;
    EXPECT_EQ(open_pipe("//./PIPE/room\\one", &pipe), ERROR_FILE_NOT_FOUND);
}

TEST_F(pipe_open, failures_give_their_results)
{
    // A socket file nobody listens on: its host has gone.
    {
        pipe_host dead(socket_of("dead"));
    }
    // A socket file left behind while a connection the host accepted
    // lives on (it carries the same path, but does not listen).
    int left_over = -1;
    {
        pipe_host gone(socket_of("left"));
        HFILE first = 0;
        ASSERT_EQ(open_pipe("\\\\.\\PIPE\\left", &first), NO_ERROR);
        left_over = gone.accept();
        ASSERT_GE(left_over, 0);
        DosClose(first);
    }
    // A path component that is a file, not a folder; files and folders
    // where the socket should be.
    std::ofstream(socket_of("plain")) << "x";
    ASSERT_EQ(::mkdir(socket_of("folder").c_str(), 0700), 0);

    struct failure {
        std::string name;
        USHORT result;
    } failures[] = {
        {"\\\\.\\PIPE\\missing", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PIPE\\plain/below", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\PIPE\\nofolder/below", ERROR_PATH_NOT_FOUND},
        {"\\\\.\\PIPE\\dead", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PIPE\\left", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PIPE\\plain", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PIPE\\folder", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PIPE\\" + std::string(200, 'n'), ERROR_FILENAME_EXCED_RANGE},
        {"\\\\elsewhere\\PIPE\\bbs", ERROR_BAD_NETPATH},
        {"\\\\10.0.0.1\\PIPE\\bbs", ERROR_BAD_NETPATH},
    };
    for (const failure& f : failures) {
        HFILE pipe = 0;
        EXPECT_EQ(open_pipe(f.name, &pipe), f.result) << f.name;
    }
    ::close(left_over);
}

TEST_F(pipe_open, a_live_host_with_every_instance_in_use_is_busy)
{
    // Such a host keeps its listener bound and stops it; a connect is then
    // refused while the socket is still listed as listening. The second
    // listener is bound under another spelling of its path.
    auto busy = std::make_unique<pipe_host>(socket_of("busy"));
    pipe_host spelled(folder.path().string() + "/./" + "CoreFxPipe_spelled");
    // And one reached through a symbolic link.
    const std::filesystem::path elsewhere = folder.path() / "elsewhere";
    std::filesystem::create_directory(elsewhere);
    pipe_host linked(elsewhere / "bbs.socket");
    ASSERT_EQ(::symlink((elsewhere / "bbs.socket").c_str(), socket_of("linked").c_str()), 0);
    for (const pipe_host* host : {busy.get(), &spelled, &linked})
        ASSERT_EQ(::shutdown(host->listener(), SHUT_RD), 0);
    for (const char* name : {"\\\\.\\PIPE\\busy", "//./pipe/spelled", "//./pipe/linked"}) {
        HFILE pipe = 0;
        EXPECT_EQ(open_pipe(name, &pipe), ERROR_PIPE_BUSY) << name;
    }
    // Once the host has gone, the same path is no pipe.
    busy.reset();
    HFILE pipe = 0;
    EXPECT_EQ(open_pipe("\\\\.\\PIPE\\busy", &pipe), ERROR_FILE_NOT_FOUND);
}

// Reading the kernel's list of sockets: which lines count as a live
// listener at a path.
TEST(socket_listing, a_listener_is_a_listening_line_at_the_path)
{
    const std::string path = "/tmp/t/CoreFxPipe_bbs";
    auto line = [](const char* flags, const std::string& bound) {
        return std::string("0000000000000000: 00000002 00000000 ") + flags + " 0001 01 4242" +
               (bound.empty() ? "" : " " + bound) + "\n";
    };
    const std::string header = "Num       RefCount Protocol Flags    Type St Inode Path\n";
    std::string unended = line("00010000", path);
    unended.pop_back();
    auto always_same = [](const std::string&, const std::string&) { return true; };
    auto never_same = [](const std::string&, const std::string&) { return false; };
    struct listing_case {
        const char* what;
        std::string listing;
        bool same_file;
        bool listening;
    } cases[] = {
        {"listening at the path", header + line("00010000", path), false, true},
        {"accepted connection only", header + line("00000000", path), false, false},
        {"listening elsewhere", header + line("00010000", "/tmp/t/CoreFxPipe_other"), true, false},
        {"listening at a longer path", header + line("00010000", path + "x"), true, false},
        {"unbound sockets", header + line("00010000", "") + line("00000000", ""), true, false},
        {"abstract name", header + line("00010000", "@CoreFxPipe_bbs"), true, false},
        {"another spelling of the same file", header + line("00010000", "/tmp//t/CoreFxPipe_bbs"), true, true},
        {"another file of the same name", header + line("00010000", "/var/t/CoreFxPipe_bbs"), false, false},
        {"bound relative to an unknown folder", header + line("00010000", "CoreFxPipe_bbs"), false, true},
        {"among others, no line end at the end",
         header + line("00000000", path) + line("00010000", "/x") + unended,
         false, true},
        {"empty", "", false, false},
    };
    for (const listing_case& c : cases) {
        EXPECT_EQ(listing_has_listener(c.listing, path, c.same_file ? +always_same : +never_same), c.listening)
            << c.what;
    }
}

TEST(socket_listing, without_the_list_it_cannot_be_told)
{
    scratch_folder folder;
    EXPECT_EQ(listener_at(folder / "CoreFxPipe_x", (folder / "no-such-listing").c_str()), listener_state::unknown);
    std::ofstream(folder / "listing") << "Num       RefCount Protocol Flags    Type St Inode Path\n";
    EXPECT_EQ(listener_at(folder / "CoreFxPipe_x", (folder / "listing").c_str()), listener_state::absent);
}

TEST_F(pipe_open, full_queue_is_busy)
{
    pipe_host host(socket_of("full"), 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = socket_of("full");
    std::memcpy(address.sun_path, path.c_str(), path.size());
    // Fill the queue with connections nobody accepts.
    std::vector<int> waiting;
    for (int attempts = 0; attempts < 64; ++attempts) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ASSERT_EQ(errno, EAGAIN);
            ::close(fd);
            break;
        }
        waiting.push_back(fd);
    }
    HFILE pipe = 0;
    EXPECT_EQ(open_pipe("\\\\.\\PIPE\\full", &pipe), ERROR_PIPE_BUSY);
    for (int fd : waiting)
        ::close(fd);
}

TEST_F(pipe_open, no_permission_is_access_denied)
{
    // The folder of the socket is closed to the user who opens. Root passes
    // every permission check, so there the open is made by a child that has
    // become an ordinary user.
    pipe_host host(socket_of("closed"));
    bool root = ::geteuid() == 0;
    ASSERT_EQ(::chmod(folder.path().c_str(), root ? 0700 : 0), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (root && (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0))
            ::_exit(255);
        HFILE pipe = 0;
        ::_exit(open_pipe("\\\\.\\PIPE\\closed", &pipe));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(folder.path().c_str(), 0700);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 255) << "could not become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), ERROR_ACCESS_DENIED);
}

// TMPDIR unset or empty: the socket lives in /tmp.
TEST(pipe_folder_choice, without_tmpdir_the_socket_is_in_tmp)
{
    std::string pipe = "platform-test-" + std::to_string(::getpid());
    pipe_host host(socket_path("/tmp", pipe));
    const char* previous = std::getenv("TMPDIR");
    std::string kept = previous != nullptr ? previous : "";
    for (bool unset : {true, false}) {
        if (unset)
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", "", 1);
        HFILE handle = 0;
        EXPECT_EQ(open_pipe("//./PIPE/" + pipe, &handle), NO_ERROR) << (unset ? "unset" : "empty");
        int connection = host.accept();
        EXPECT_GE(connection, 0);
        ::close(connection);
        DosClose(handle);
    }
    if (previous != nullptr)
        ::setenv("TMPDIR", kept.c_str(), 1);
    ::unlink(socket_path("/tmp", pipe).c_str());
}

}  // namespace
}  // namespace platform_test
