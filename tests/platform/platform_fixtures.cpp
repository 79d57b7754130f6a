#include "platform_fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace platform_test {

namespace {

int milliseconds_left(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    pollfd ready = {fd, POLLIN, 0};
    for (;;) {
        int polled = ::poll(&ready, 1, milliseconds_left(deadline));
        if (polled > 0)
            return true;
        if (polled == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace

pipe_host::pipe_host(const std::string& path, int backlog)
{
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, backlog) != 0)
        throw std::runtime_error(std::string("listening socket: ") + std::strerror(errno));
}

pipe_host::~pipe_host()
{
    if (listener_ >= 0)
        ::close(listener_);
}

int pipe_host::accept(std::chrono::milliseconds timeout)
{
    if (!wait_readable(listener_, std::chrono::steady_clock::now() + timeout))
        return -1;
    return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
}

bool read_exactly(int fd, void* buffer, std::size_t count, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (count > 0) {
        if (!wait_readable(fd, deadline))
            return false;
        ssize_t got = ::read(fd, bytes, count);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

bool read_to_end(int fd, std::string* bytes, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    for (;;) {
        if (!wait_readable(fd, deadline))
            return false;
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        bytes->append(chunk, static_cast<std::size_t>(got));
    }
}

bool write_all(int fd, const void* buffer, std::size_t count)
{
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (count > 0) {
        ssize_t put = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (put < 0 && errno == ENOTSOCK)
            put = ::write(fd, bytes, count);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

bool write_all(int fd, const std::string& bytes)
{
    return write_all(fd, bytes.data(), bytes.size());
}

void connected_pipe::SetUp()
{
    ASSERT_EQ(open_pipe("\\\\.\\PIPE\\connected", &pipe), NO_ERROR);
    host_end = host.accept();
    ASSERT_GE(host_end, 0);
}

void connected_pipe::TearDown()
{
    if (host_end >= 0)
        ::close(host_end);
    if (pipe != 0)
        DosClose(pipe);
}

std::string connected_pipe::host_reads(std::size_t count)
{
    std::string got(count, '\0');
    EXPECT_TRUE(read_exactly(host_end, got.data(), count));
    return got;
}

namespace {

// Spawns program in a session of its own, standard input /dev/null and
// standard output output_fd, or the file at output_file when that is given.
pid_t spawn_in_session(const std::string& program, const std::vector<std::string>& arguments, int output_fd,
                       const std::string& output_file)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output_file.empty())
        posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    std::vector<std::string> text = {program};
    text.insert(text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    int spawned = ::posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? child : -1;
}

// Waits for the child's end, and stops it after a generous time.
void wait_for_end(pid_t child, finished* result)
{
    int status = 0;
    for (int waits = 0; ::waitpid(child, &status, WNOHANG) == 0; ++waits) {
        if (waits == 2000) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    result->exited = WIFEXITED(status);
    result->status = result->exited ? WEXITSTATUS(status) : -1;
}

}  // namespace

finished run_in_session(const std::string& program, const std::vector<std::string>& arguments, bool output_closed)
{
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return {};
    if (output_closed) {
        ::close(output[0]);
        output[0] = -1;
    }
    pid_t child = spawn_in_session(program, arguments, output[1], "");
    ::close(output[1]);
    finished result;
    if (child < 0) {
        if (output[0] >= 0)
            ::close(output[0]);
        return result;
    }
    if (output[0] >= 0) {
        if (!read_to_end(output[0], &result.output))
            ::kill(child, SIGKILL);  // hung: the test fails on its output
        ::close(output[0]);
    }
    wait_for_end(child, &result);
    return result;
}

finished run_in_session_to_file(const std::string& program, const std::vector<std::string>& arguments,
                                const std::string& output_file)
{
    finished result;
    pid_t child = spawn_in_session(program, arguments, -1, output_file);
    if (child < 0)
        return result;
    wait_for_end(child, &result);
    std::ifstream in(output_file, std::ios::binary);
    result.output.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return result;
}

}  // namespace platform_test
