#include "smb_server.h"

#include "files.h"
#include "wait_limit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace smb_tests {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test_support::wait_limit;

// The folders smbd keeps its state in, each named in the configuration.
const char* const STATE_FOLDERS[] = {"private", "binddns", "lock", "state", "cache", "pid", "log", "ncalrpc"};

// A socket address holds about a hundred bytes: the folder leaves room for
// "/ncalrpc/np/" and a pipe name of fifty.
constexpr std::size_t LONGEST_PARENT = 40;

std::string parent_folder()
{
    const char* outer = std::getenv("TMPDIR");
    if (outer == nullptr || *outer == '\0' || std::string(outer).size() > LONGEST_PARENT)
        return "/tmp";
    return outer;
}

std::string new_folder()
{
    std::string pattern = parent_folder() + "/tv-smb-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    return buffer.data();
}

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

// Starts a program in a process group of its own with only the system's
// PATH, standard input from `input`, the other two appended to `log`.
pid_t spawn(const std::vector<std::string>& arguments, int input, const std::string& log)
{
    exec_text argv(arguments);
    exec_text envp({"PATH=/usr/bin:/bin:/usr/sbin:/sbin"});
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(input, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status, or -1 for a signal, an error, or a process still running
// after `timeout`.
int wait_for(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(5ms);
    }
}

bool has_ended(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

int free_port()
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

bool accepts_connections(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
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

// Whether the socket listening on the port is one of `pid`'s: an smbd that
// could not bind its port waits on, and another's listener answers for it.
bool holds_listener(pid_t pid, int port)
{
    unsigned long inode = listener_inode(port);
    if (inode == 0)
        return false;
    const std::string mark = "socket:[" + std::to_string(inode) + "]";
    // The process may end while its descriptors are listed: a failed step
    // ends the list (operator++ would throw).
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

std::string smbd_unavailable()
{
    if (::access(SMBD_BINARY, X_OK) != 0)
        return std::string(SMBD_BINARY) + " is missing (Debian package samba), so pipes through Samba cannot be tested here";
    if (::access(SMBPASSWD_BINARY, X_OK) != 0)
        return std::string(SMBPASSWD_BINARY) +
               " is missing (Debian package samba-common-bin), so the tests' smbd can have no user";
    if (::geteuid() != 0)
        return "smbd needs root to start sessions, and the tests run as uid " + std::to_string(::geteuid());
    return "";
}

smb_server::smb_server(const smb_settings& settings, const std::string& folder) : settings_(settings), folder_(folder)
{
    if (folder_.empty()) {
        folder_ = new_folder();
        own_folder_ = true;
    }
    std::filesystem::create_directories(folder_);
    passwd* entry = ::getpwuid(::geteuid());
    user_ = entry != nullptr ? entry->pw_name : "root";
}

smb_server::~smb_server()
{
    stop();
    if (own_folder_) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

std::string smb_server::config_path() const { return folder_ + "/smb.conf"; }
std::string smb_server::ncalrpc_dir() const { return folder_ + "/ncalrpc"; }
std::string smb_server::pipe_folder() const { return ncalrpc_dir() + "/np"; }

std::string smb_server::pipe_socket(const std::string& name) const
{
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return pipe_folder() + "/" + lower;
}

void smb_server::write_config() const
{
    std::string text =
        "[global]\n"
        "  server role = standalone server\n"
        "  workgroup = " + workgroup_ + "\n"
        "  netbios name = TESTSRV\n"
        "  interfaces = " + address_ + "\n"
        "  bind interfaces only = yes\n"
        "  smb ports = " + std::to_string(port_) + "\n"
        "  disable netbios = yes\n"
        "  passdb backend = tdbsam:" + folder_ + "/private/passdb.tdb\n"
        "  private dir = " + folder_ + "/private\n"
        "  binddns dir = " + folder_ + "/binddns\n"
        "  lock directory = " + folder_ + "/lock\n"
        "  state directory = " + folder_ + "/state\n"
        "  cache directory = " + folder_ + "/cache\n"
        "  pid directory = " + folder_ + "/pid\n"
        "  ncalrpc dir = " + ncalrpc_dir() + "\n"
        "  log file = " + folder_ + "/log/log.%m\n"
        "  load printers = no\n"
        "  printing = bsd\n"
        "  printcap name = /dev/null\n"
        "  disable spoolss = yes\n"
        // A pipe without a socket is refused at once, with no helper started.
        "  rpc start on demand helpers = no\n";
    if (!settings_.min_protocol.empty())
        text += "  server min protocol = " + settings_.min_protocol + "\n";
    if (!settings_.max_protocol.empty())
        text += "  server max protocol = " + settings_.max_protocol + "\n";
    if (settings_.signing_required)
        text += "  server signing = mandatory\n";
    if (settings_.encryption_required)
        text += "  server smb encrypt = required\n";
    for (const std::string& line : settings_.more_lines)
        text += "  " + line + "\n";
    test_support::write_file(config_path(), text);
}

void smb_server::add_user() const
{
    std::string answers = folder_ + "/password-twice";
    test_support::write_file(answers, password_ + "\n" + password_ + "\n");
    int input = ::open(answers.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        throw std::runtime_error("cannot read " + answers);
    pid_t pid = spawn({SMBPASSWD_BINARY, "-c", config_path(), "-a", "-s", user_}, input, folder_ + "/smbpasswd.log");
    ::close(input);
    int status = wait_for(pid, wait_limit);
    if (status == -1) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (status != 0)
        throw std::runtime_error("smbpasswd could not add " + user_ + ":\n" +
                                 test_support::read_file(folder_ + "/smbpasswd.log"));
}

void smb_server::start()
{
    if (running())
        return;
    for (const char* sub : STATE_FOLDERS)
        std::filesystem::create_directories(folder_ + "/" + sub);
    // smbd refuses to start unless only its owner may enter the folder.
    std::filesystem::create_directories(pipe_folder());
    ::chmod(pipe_folder().c_str(), 0700);
    ::chmod((folder_ + "/private").c_str(), 0700);

    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = free_port();
        write_config();
        if (attempt == 0)
            add_user();
        int lifeline[2];
        if (::pipe2(lifeline, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        pid_ = spawn({SMBD_BINARY, "--foreground", "--no-process-group", "--debug-stdout", "-s", config_path()},
                     lifeline[0], folder_ + "/smbd.out");
        ::close(lifeline[0]);
        lifeline_ = lifeline[1];
        auto deadline = clock::now() + wait_limit;
        while (clock::now() < deadline) {
            if (has_ended(pid_)) {
                pid_ = -1;
                break;  // perhaps the port was taken meanwhile: another one
            }
            if (accepts_connections(port_)) {
                if (holds_listener(pid_, port_))
                    return;
                break;  // another server's port: another one
            }
            std::this_thread::sleep_for(10ms);
        }
        kill();
    }
    throw std::runtime_error("smbd did not start:\n" + log());
}

void smb_server::stop()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        wait_for(pid_, wait_limit);
    }
    kill();
}

void smb_server::kill()
{
    if (pid_ > 0) {
        // smbd and the processes it forks for connections share its group.
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (lifeline_ >= 0) {
        ::close(lifeline_);
        lifeline_ = -1;
    }
}

std::string smb_server::log() const
{
    std::string text = test_support::read_file(folder_ + "/smbd.out");
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder_ + "/log", ignored)) {
        if (entry.is_regular_file())
            text += "--- " + entry.path().filename().string() + "\n" + test_support::read_file(entry.path());
    }
    return text;
}

}  // namespace smb_tests
