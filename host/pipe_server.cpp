#include "host/pipe_server.h"

#include "host/pipe_path.h"
#include "host/samba_handshake.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarvik_host {

namespace {

// smbd writes its request as soon as it has connected: this only bounds a
// connection that never does.
constexpr std::chrono::seconds samba_handshake_timeout{10};

[[noreturn]] void fail(const std::string& what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), what);
}

bool make_address(const std::string& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Whether the kernel lists a listening socket bound at `path` (Linux:
// /proc/net/unix, whose flag 00010000 marks a listener; the connections it
// accepted carry its path too). A host that refuses as busy is listed.
bool listed_as_listening(const std::string& path)
{
    std::ifstream listing("/proc/net/unix");
    struct stat wanted;
    bool have_file = ::stat(path.c_str(), &wanted) == 0;
    std::string line;
    std::getline(listing, line);  // the heading
    while (std::getline(listing, line)) {
        unsigned long flags = 0;
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%*s %*x %*x %lx %*x %*x %*u %n", &flags, &path_at) != 1 ||
            (flags & 0x00010000) == 0 || path_at <= 0 || static_cast<size_t>(path_at) >= line.size())
            continue;
        std::string listed = line.substr(static_cast<size_t>(path_at));
        if (listed == path)
            return true;
        struct stat info;
        if (have_file && listed[0] == '/' && ::stat(listed.c_str(), &info) == 0 && info.st_dev == wanted.st_dev &&
            info.st_ino == wanted.st_ino)
            return true;
    }
    return false;
}

// Whether some process serves the pipe at `path`: it accepts connections,
// or it refuses them as busy while its socket is still listed.
bool someone_listens(const sockaddr_un& address, const std::string& path)
{
    unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return false;
    if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN)
        return true;
    return errno == ECONNREFUSED && listed_as_listening(path);
}

}  // namespace

struct pipe_server::state {
    std::string path;
    int instances = 1;
    bool samba = false;
    std::function<void(const std::string&)> notice;

    mutable std::mutex lock;
    std::condition_variable freed;
    unique_fd listener;
    // While every instance is busy the listener is shut down for reading:
    // it stays bound at the path, so a connect is refused as busy, not
    // taken for a pipe that is gone. A shut-down socket cannot listen
    // again, so a fresh one takes its place when an instance frees.
    bool refusing = false;
    unique_fd wake;      // eventfd that stop() signals
    int busy = 0;
    bool stopped = false;
    int listen_error = 0;  // why listening again failed, if it did
    dev_t device = 0;      // the socket file we made
    ino_t inode = 0;

    // Sets the listen queue so that it takes no more clients than the
    // instances that are free once `taking` more are handed out. A queue
    // with backlog b holds b + 1 connections; with none to spare the
    // listener stops taking any.
    int follow_free_instances(int taking)
    {
        int spare = instances - busy - taking;
        if (spare > 0)
            return ::listen(listener.get(), spare - 1) == 0 ? 0 : errno;
        if (!refusing && ::shutdown(listener.get(), SHUT_RD) != 0)
            return errno;
        refusing = true;
        return 0;
    }

    // Listens at `path` with a new socket. It is bound at the path itself,
    // because the kernel's list of sockets names a socket by the path it
    // was bound to, and clients look there to tell a busy host from one
    // that is gone: a socket file left by an earlier listener of ours is
    // removed first (the path is missing for the moment in between).
    int open_listener()
    {
        sockaddr_un address;
        if (!make_address(path, address))
            return ENAMETOOLONG;
        unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return errno;
        if (listener) {
            if (!file_is_ours())
                return EADDRINUSE;  // another host took the path over
            ::unlink(path.c_str());
        }
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return errno;
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) {
            device = info.st_dev;
            inode = info.st_ino;
        }
        unique_fd earlier = std::exchange(listener, std::move(fd));
        refusing = false;
        return follow_free_instances(0);
    }

    bool file_is_ours() const
    {
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode;
    }

    // Called when a session's connection closes.
    void release()
    {
        std::lock_guard guard(lock);
        --busy;
        if (!stopped) {
            if (refusing)
                listen_error = open_listener();
            else
                follow_free_instances(0);
        }
        freed.notify_all();
    }
};

pipe_server::pipe_server(const std::string& name, int instances) : state_(std::make_shared<state>())
{
    state_->instances = std::max(1, instances);
    listen_at(pipe_socket_path(name));
}

pipe_server::pipe_server(const std::string& name, int instances, const std::string& samba_folder)
    : state_(std::make_shared<state>())
{
    if (const char* problem = samba_name_problem(name))
        throw std::invalid_argument("smbd hands over no pipe of " + std::string(problem) + ": " + name);
    std::string folder = samba_socket_path(samba_folder, "");
    struct stat info;
    if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        fail("no folder " + folder + ": smbd makes it in its ncalrpc dir when it starts", ENOENT);
    state_->instances = std::max(1, instances);
    state_->samba = true;
    listen_at(samba_socket_path(samba_folder, name));
}

void pipe_server::listen_at(const std::string& path)
{
    state_->path = path;
    sockaddr_un address;
    if (!make_address(state_->path, address))
        fail("pipe path too long: " + state_->path, ENAMETOOLONG);

    struct stat info;
    if (::lstat(state_->path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            fail("not a socket: " + state_->path, EEXIST);
        if (someone_listens(address, state_->path))
            fail("pipe in use: " + state_->path, EADDRINUSE);
        ::unlink(state_->path.c_str());
    }
    state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->wake)
        fail("eventfd");
    if (int error = state_->open_listener())
        fail("listen at " + state_->path, error);
}

pipe_server::~pipe_server() { stop(); }

const std::string& pipe_server::path() const { return state_->path; }
bool pipe_server::through_samba() const { return state_->samba; }
int pipe_server::instances() const { return state_->instances; }

int pipe_server::busy() const
{
    std::lock_guard guard(state_->lock);
    return state_->busy;
}

void pipe_server::set_notice(std::function<void(const std::string&)> notice)
{
    state_->notice = std::move(notice);
}

void pipe_server::stop()
{
    std::lock_guard guard(state_->lock);
    if (state_->stopped)
        return;
    state_->stopped = true;
    if (state_->file_is_ours())
        ::unlink(state_->path.c_str());
    uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(state_->wake.get(), &one, sizeof one);
    state_->freed.notify_all();
}

std::optional<host_session> pipe_server::accept(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    state& s = *state_;
    int listen_fd = -1;
    // The listener to wait on once an instance is free (a refusing one is
    // replaced by a fresh one first); -1 when stopped or out of time.
    auto listener_when_free = [&]() {
        std::unique_lock guard(s.lock);
        if (!s.freed.wait_until(guard, deadline, [&] { return s.stopped || s.busy < s.instances; }))
            return -1;
        if (s.stopped)
            return -1;
        if (s.refusing || s.listen_error) {
            int error = s.listen_error ? s.listen_error : s.open_listener();
            s.listen_error = 0;
            if (error)
                fail("listen again at " + s.path, error);
        }
        return s.listener.get();
    };
    if ((listen_fd = listener_when_free()) < 0)
        return std::nullopt;
    // The listener is replaced only while it refuses, and then no accept
    // waits on it, so it stays valid while polled.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waits[2] = {{listen_fd, POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
        int ready = ::poll(waits, 2, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail("poll");
        // Declared first, so that the connection closes before its instance
        // is given back.
        std::shared_ptr<void> instance;
        unique_fd client;
        {
            std::lock_guard guard(s.lock);
            if (s.stopped)
                return std::nullopt;
            if (ready == 0)
                return std::nullopt;
            // The queue shrinks to what is left after this client before it
            // is taken: a client that connected in between would find no
            // instance.
            s.follow_free_instances(1);
            client.reset(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) {
                int error = errno;
                if (error != EAGAIN && error != EWOULDBLOCK && error != ECONNABORTED && error != EINTR)
                    fail("accept", error);
                if (int again = s.refusing ? s.open_listener() : s.follow_free_instances(0))
                    fail("listen again at " + s.path, again);
                listen_fd = s.listener.get();
                continue;
            }
            ++s.busy;
            auto keeper = state_;
            instance = std::shared_ptr<void>(nullptr, [keeper](void*) { keeper->release(); });
        }
        if (s.samba) {
            // Answered outside the lock, holding the instance: meanwhile a
            // further connect finds the instances as they are.
            samba_handshake handshake = answer_samba_handshake(client.get(), samba_handshake_timeout);
            if (!handshake.ok()) {
                if (s.notice)
                    s.notice("a connection from smbd was dropped: " + std::string(to_string(handshake.fault)) +
                             " (" + std::to_string(handshake.length) + " bytes announced)");
                client.reset();
                instance.reset();
                if ((listen_fd = listener_when_free()) < 0)
                    return std::nullopt;
                continue;
            }
        }
        host_session session(std::move(client), std::move(instance));
        if (s.samba)
            session.drain_before_close();
        return session;
    }
}

}  // namespace tarvik_host
