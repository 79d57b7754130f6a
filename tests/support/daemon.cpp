#include "daemon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

// Strings as execve takes them, made before the fork.
struct exec_text {
    std::vector<std::string> text;
    std::vector<char*> pointers;

    explicit exec_text(std::vector<std::string> strings) : text(std::move(strings))
    {
        for (std::string& s : text)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
};

std::vector<std::string> environment_of(const std::map<std::string, std::string>& environment)
{
    std::map<std::string, std::string> all = {{"PATH", SYSTEM_PATH}};
    for (const auto& [key, value] : environment)
        all[key] = value;
    std::vector<std::string> text;
    for (const auto& [key, value] : all)
        text.push_back(key + "=" + value);
    return text;
}

// Whether the process ends within `timeout`; its wait status then.
bool ends_within(pid_t pid, std::chrono::milliseconds timeout, int* status)
{
    auto deadline = clock::now() + timeout;
    for (;;) {
        pid_t done = ::waitpid(pid, status, WNOHANG);
        if (done == pid)
            return true;
        if (done < 0) {
            *status = -1;
            return true;  // not a child of ours (any more): nothing to wait for
        }
        if (clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
}

// The inode of the socket listening on 127.0.0.1:port, from the kernel's
// list; 0 when there is none.
unsigned long listener_inode(int port)
{
    std::ifstream listing("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", static_cast<unsigned>(port));
    std::getline(listing, line);  // the column names
    while (std::getline(listing, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (local == wanted && state == "0A")
            return inode;
    }
    return 0;
}

// Whether the socket listening on the port is one of `pid`'s: a server that
// could not bind its port may wait on, and another's listener answer for
// it. The process may end meanwhile: its descriptors are then none.
bool holds_listener(pid_t pid, int port)
{
    unsigned long inode = listener_inode(port);
    if (inode == 0)
        return false;
    const std::string mark = "socket:[" + std::to_string(inode) + "]";
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error); !error && entry != fs::end(entry);
         entry.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(entry->path(), unreadable).string() == mark)
            return true;
    }
    return false;
}

}  // namespace

pid_t spawn_daemon(const std::vector<std::string>& arguments, const std::string& log, int input,
                   const std::map<std::string, std::string>& environment)
{
    exec_text argv(arguments);
    exec_text envp(environment_of(environment));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    return pid;
}

int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout)
{
    int status = 0;
    if (!ends_within(pid, timeout, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool has_ended(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void end_process(pid_t pid, std::chrono::milliseconds grace)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    wait_for_exit(pid, grace);
}

int free_loopback_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

int connect_to_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

bool accepts_connections(int port)
{
    int fd = connect_to_loopback(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

listener_wait wait_for_listener(pid_t pid, int port, std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    while (clock::now() < deadline) {
        if (has_ended(pid))
            return listener_wait::ended;
        if (accepts_connections(port))
            return holds_listener(pid, port) ? listener_wait::listening : listener_wait::other;
        std::this_thread::sleep_for(10ms);
    }
    return listener_wait::other;
}

}  // namespace test_support
