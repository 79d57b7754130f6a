#include "host/pipe_server.h"

#include "host/pipe_path.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>

namespace tarvik_host {

namespace {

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

// Whether some process accepts connections at `path`.
bool someone_listens(const sockaddr_un& address)
{
    unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe)
        return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno == EAGAIN;
}

std::atomic<unsigned> spare_counter{0};

}  // namespace

struct pipe_server::state {
    std::string path;
    int instances = 1;

    mutable std::mutex lock;
    std::condition_variable freed;
    unique_fd listener;  // closed while every instance is busy
    unique_fd wake;      // eventfd that stop() signals
    int busy = 0;
    bool stopped = false;
    int listen_error = 0;  // why listening again failed, if it did
    dev_t device = 0;      // the socket file we made
    ino_t inode = 0;

    // Backlog that lets as many clients connect as instances are free.
    int backlog() const { return std::max(0, instances - busy - 1); }

    // Opens a listening socket at `path`. The socket is bound to a spare
    // name beside it and renamed over it, so that the path never vanishes
    // while the file is replaced.
    int open_listener(bool replace)
    {
        sockaddr_un address;
        if (!make_address(path, address))
            return ENAMETOOLONG;
        unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!fd)
            return errno;
        std::string bound = path;
        if (replace) {
            std::string folder = path.substr(0, path.rfind('/') + 1);
            std::string spare = folder + ".tvh" + std::to_string(::getpid()) + "_" + std::to_string(spare_counter++);
            sockaddr_un spare_address;
            if (make_address(spare, spare_address)) {
                ::unlink(spare.c_str());
                if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&spare_address), sizeof spare_address) != 0)
                    return errno;
                bound = spare;
            } else {
                ::unlink(path.c_str());  // no room for a spare name: a short gap instead
                if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                    return errno;
            }
        } else if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return errno;
        }
        if (::listen(fd.get(), backlog()) != 0) {
            int error = errno;
            if (bound != path)
                ::unlink(bound.c_str());
            return error;
        }
        if (bound != path && ::rename(bound.c_str(), path.c_str()) != 0) {
            int error = errno;
            ::unlink(bound.c_str());
            return error;
        }
        struct stat info;
        if (::stat(path.c_str(), &info) == 0) {
            device = info.st_dev;
            inode = info.st_ino;
        }
        listener = std::move(fd);
        return 0;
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
            if (!listener) {
                listen_error = open_listener(true);
            } else {
                ::listen(listener.get(), backlog());
            }
        }
        freed.notify_all();
    }
};

pipe_server::pipe_server(const std::string& name, int instances) : state_(std::make_shared<state>())
{
    state_->path = pipe_socket_path(name);
    state_->instances = std::max(1, instances);
    sockaddr_un address;
    if (!make_address(state_->path, address))
        fail("pipe path too long: " + state_->path, ENAMETOOLONG);

    struct stat info;
    if (::lstat(state_->path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode))
            fail("not a socket: " + state_->path, EEXIST);
        if (someone_listens(address))
            fail("pipe in use: " + state_->path, EADDRINUSE);
        ::unlink(state_->path.c_str());
    }
    state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->wake)
        fail("eventfd");
    if (int error = state_->open_listener(false))
        fail("listen at " + state_->path, error);
}

pipe_server::~pipe_server() { stop(); }

const std::string& pipe_server::path() const { return state_->path; }
int pipe_server::instances() const { return state_->instances; }

int pipe_server::busy() const
{
    std::lock_guard guard(state_->lock);
    return state_->busy;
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
    {
        std::unique_lock guard(s.lock);
        if (!s.freed.wait_until(guard, deadline, [&] { return s.stopped || s.busy < s.instances; }))
            return std::nullopt;
        if (s.stopped)
            return std::nullopt;
        if (!s.listener) {
            int error = s.listen_error ? s.listen_error : s.open_listener(true);
            s.listen_error = 0;
            if (error)
                fail("listen again at " + s.path, error);
        }
        listen_fd = s.listener.get();
    }
    // Only this thread closes the listener, so it stays valid while polled.
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd waits[2] = {{listen_fd, POLLIN, 0}, {s.wake.get(), POLLIN, 0}};
        int ready = ::poll(waits, 2, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            fail("poll");
        std::lock_guard guard(s.lock);
        if (s.stopped)
            return std::nullopt;
        if (ready == 0)
            return std::nullopt;
        unique_fd client(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)
                continue;
            fail("accept");
        }
        ++s.busy;
        if (s.busy >= s.instances)
            s.listener.reset();  // the file stays: further clients are refused
        else
            ::listen(listen_fd, s.backlog());
        auto keeper = state_;
        std::shared_ptr<void> instance(nullptr, [keeper](void*) { keeper->release(); });
        return host_session(std::move(client), std::move(instance));
    }
}

}  // namespace tarvik_host
