// Measurements of `tarvik-host serve`: what idle clients cost it, what a
// pull costs it in memory, and how fast keys typed ahead into the
// single-task client reach the command.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

const char USAGE[] =
    "Usage: tarvik-bench-serve idle CLIENTS SECONDS -- HOST [ARGUMENTS]\n"
    "       tarvik-bench-serve pull -- HOST [ARGUMENTS] -- CLIENT [ARGUMENTS]\n"
    "       tarvik-bench-serve typeahead KEYS -- CLIENT [ARGUMENTS]\n"
    "\n"
    "idle       starts HOST (tarvik-host serve NAME ... -- COMMAND), connects CLIENTS clients to\n"
    "           its pipe NAME, waits until each has had the command's first output, then\n"
    "           measures the host for SECONDS: CPU, wake-ups, and per client its memory (RSS),\n"
    "           threads and descriptors, and the memory of the commands\n"
    "pull       starts HOST, whose command pulls a file, and then CLIENT, which sends it; when\n"
    "           CLIENT ends, prints the host's peak memory (VmHWM) and its memory now\n"
    "typeahead  runs CLIENT on a pseudo-terminal; once it shows 'ready', types KEYS keys at\n"
    "           once and times until it shows 'done' (the command reads KEYS keys, then says\n"
    "           done); prints the keys a second\n"
    "Output: one line of NAME=VALUE figures.\n";

[[noreturn]] void usage_error(const char* why)
{
    std::fprintf(stderr, "tarvik-bench-serve: %s\n\n%s", why, USAGE);
    std::exit(2);
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "tarvik-bench-serve: %s\n", why.c_str());
    std::exit(1);
}

// In a child just forked: becomes `command`, or ends with 127.
[[noreturn]] void run_in_child(const std::vector<std::string>& command)
{
    std::vector<char*> argv;
    for (const auto& word : command)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
}

pid_t start(const std::vector<std::string>& command, int output_fd = -1)
{
    pid_t pid = ::fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        ::setsid();
        if (output_fd >= 0) {
            ::dup2(output_fd, 1);
            ::dup2(output_fd, 2);
        }
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        run_in_child(command);
    }
    return pid;
}

// The pipe name a host command line serves: the word after "serve".
std::string served_name(const std::vector<std::string>& host)
{
    for (size_t i = 0; i + 1 < host.size(); ++i)
        if (host[i] == "serve")
            return host[i + 1];
    usage_error("HOST must be tarvik-host serve NAME ...");
}

int connect_to(const std::string& path)
{
    sockaddr_un address{};
    if (!bench::fill_address(path, &address))
        fail("path too long");
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for the host's socket file (a connect would be a client).
void wait_for_socket(const std::string& path)
{
    for (int i = 0; i < 2000; ++i) {
        struct stat info;
        if (::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    fail("the host does not serve " + path);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A field of /proc/PID/status in KiB or as a count ("VmRSS", "Threads").
long status_field(pid_t pid, const char* field)
{
    std::istringstream status(read_text("/proc/" + std::to_string(pid) + "/status"));
    std::string label = std::string(field) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, label.size(), label) == 0)
            return std::atol(line.c_str() + label.size());
    return -1;
}

long descriptors(pid_t pid)
{
    long count = 0;
    DIR* folder = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!folder)
        return -1;
    while (dirent* entry = ::readdir(folder))
        count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count;
}

// CPU time (user + system) in clock ticks, and context switches of every
// thread.
struct usage {
    long ticks = 0;
    long switches = 0;
};

usage usage_of(pid_t pid)
{
    usage u;
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long user = 0, system = 0;
        for (int i = 3; fields >> field; ++i) {
            if (i == 14)
                user = std::atol(field.c_str());
            if (i == 15) {
                system = std::atol(field.c_str());
                break;
            }
        }
        u.ticks = user + system;
    }
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    while (dirent* entry = folder ? ::readdir(folder) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        std::istringstream status(read_text(tasks + "/" + entry->d_name + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.find("ctxt_switches:") != std::string::npos)
                u.switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    if (folder)
        ::closedir(folder);
    return u;
}

// The summed RSS (KiB) of the processes whose parent is `pid`.
long children_rss(pid_t pid)
{
    long total = 0;
    DIR* folder = ::opendir("/proc");
    while (dirent* entry = folder ? ::readdir(folder) : nullptr) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        pid_t child = std::atoi(entry->d_name);
        std::string stat = read_text(std::string("/proc/") + entry->d_name + "/stat");
        size_t close = stat.rfind(')');
        char state = 0;
        long parent = 0;
        if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 &&
            parent == pid)
            total += std::max(0L, status_field(child, "VmRSS"));
    }
    if (folder)
        ::closedir(folder);
    return total;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

int run_idle(long clients, double seconds, const std::vector<std::string>& host)
{
    std::string path = bench::socket_path(served_name(host));
    pid_t server = start(host, ::open("/dev/null", O_WRONLY));
    wait_for_socket(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    long rss_before = status_field(server, "VmRSS");
    long threads_before = status_field(server, "Threads");
    long fds_before = descriptors(server);

    std::vector<int> sockets;
    for (long i = 0; i < clients; ++i) {
        int fd = connect_to(path);
        if (fd < 0)
            fail("client " + std::to_string(i + 1) + " could not connect: " + std::strerror(errno));
        sockets.push_back(fd);
    }
    // Each client takes what the command writes first (with key requests,
    // the request that follows once it waits), then stays idle.
    for (int fd : sockets) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 20000) <= 0)
            fail("a client got nothing from its command");
        char chunk[4096];
        ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // requests of slow starters
    for (int fd : sockets) {
        char chunk[4096];
        while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
        }
    }

    usage start_usage = usage_of(server);
    auto started = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    usage end_usage = usage_of(server);
    double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    long rss = status_field(server, "VmRSS");
    long threads = status_field(server, "Threads");
    long fds = descriptors(server);
    long commands = children_rss(server);

    double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double cpu = 100.0 * (end_usage.ticks - start_usage.ticks) / ticks / elapsed;
    std::printf("clients=%ld start_cpu_seconds=%.2f seconds=%.1f cpu_percent=%.3f wakeups_per_second=%.2f rss_kib=%ld "
                "rss_per_client_kib=%.1f threads_per_client=%.2f descriptors_per_client=%.2f "
                "command_rss_per_client_kib=%.1f\n",
                clients, start_usage.ticks / ticks, elapsed, cpu, (end_usage.switches - start_usage.switches) / elapsed, rss,
                clients ? double(rss - rss_before) / clients : 0.0,
                clients ? double(threads - threads_before) / clients : 0.0,
                clients ? double(fds - fds_before) / clients : 0.0, clients ? double(commands) / clients : 0.0);
    for (int fd : sockets)
        ::close(fd);
    stop(server);
    return 0;
}

int run_pull(const std::vector<std::string>& host, const std::vector<std::string>& client)
{
    std::string path = bench::socket_path(served_name(host));
    pid_t server = start(host, ::open("/dev/null", O_WRONLY));
    wait_for_socket(path);
    long before = status_field(server, "VmRSS");
    auto started = clock_type::now();
    pid_t user = start(client, ::open("/dev/null", O_WRONLY));
    int status = 0;
    ::waitpid(user, &status, 0);
    double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("seconds=%.2f host_rss_before_kib=%ld host_peak_kib=%ld host_rss_after_kib=%ld\n", elapsed, before,
                status_field(server, "VmHWM"), status_field(server, "VmRSS"));
    stop(server);
    return 0;
}

// Reads the terminal until `marker` shows (true) or the time is up.
bool await_text(int master, std::string& seen, const std::string& marker, int timeout_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
    while (seen.find(marker) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
        if (left <= 0)
            return false;
        pollfd wait{master, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[4096];
        ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0)
            return false;
        seen.append(chunk, static_cast<size_t>(n));
    }
    return true;
}

int run_typeahead(long keys, const std::vector<std::string>& client)
{
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        fail("forkpty");
    if (pid == 0)
        run_in_child(client);
    std::string seen;
    if (!await_text(master, seen, "ready", 20000))
        fail("the client never showed 'ready'");
    std::string typed;
    for (long i = 0; i < keys; ++i)
        typed += static_cast<char>('a' + i % 26);
    auto started = clock_type::now();
    if (::write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
        fail("write");
    if (!await_text(master, seen, "done", 120000))
        fail("the command never said 'done'");
    double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    std::printf("keys=%ld seconds=%.3f keys_per_second=%.1f\n", keys, elapsed, keys / elapsed);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || words[0] == "--help")
        usage_error("no mode");
    // The commands after each --.
    std::vector<std::vector<std::string>> commands;
    std::vector<std::string> head;
    size_t at = 0;
    for (; at < words.size() && words[at] != "--"; ++at)
        head.push_back(words[at]);
    while (at < words.size()) {
        commands.emplace_back();
        for (++at; at < words.size() && words[at] != "--"; ++at)
            commands.back().push_back(words[at]);
    }
    // The host's own "--" before its command belongs to the host.
    if (head[0] == "idle" && head.size() == 3 && commands.size() >= 1) {
        std::vector<std::string> host = commands[0];
        for (size_t i = 1; i < commands.size(); ++i) {
            host.push_back("--");
            host.insert(host.end(), commands[i].begin(), commands[i].end());
        }
        return run_idle(std::atol(head[1].c_str()), std::atof(head[2].c_str()), host);
    }
    if (head[0] == "pull" && commands.size() >= 3) {
        // HOST ... -- COMMAND... -- CLIENT...: the last part is the client.
        std::vector<std::string> host = commands[0];
        for (size_t i = 1; i + 1 < commands.size(); ++i) {
            host.push_back("--");
            host.insert(host.end(), commands[i].begin(), commands[i].end());
        }
        return run_pull(host, commands.back());
    }
    if (head[0] == "typeahead" && head.size() == 2 && commands.size() == 1)
        return run_typeahead(std::atol(head[1].c_str()), commands[0]);
    usage_error("wrong arguments");
}
