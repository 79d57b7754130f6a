#include "binaries.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace reliability {

namespace fs = std::filesystem;

namespace {

// Starting a program opens a pseudo-terminal and forks; one start at a time,
// so that no child inherits another run's terminal before it is marked
// close-on-exec.
std::mutex start_lock;

std::atomic<unsigned> pipe_counter{0};

}  // namespace

void binary_runs::SetUp()
{
    const char* outer = std::getenv("TMPDIR");
    had_tmpdir_ = outer != nullptr;
    if (outer != nullptr)
        saved_tmpdir_ = outer;
    // A socket path must fit about a hundred bytes: the base stays short.
    char folder[] = "/tmp/tvrb-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    base_ = folder;
    ::setenv("TMPDIR", base_.c_str(), 1);
}

void binary_runs::TearDown()
{
    if (had_tmpdir_)
        ::setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

std::string binary_runs::make_run_folder(const std::string& name) const
{
    fs::create_directory(fs::path(base_) / name);
    return name;
}

std::unique_ptr<test_support::program_run> binary_runs::start(const program& p, const std::string& pipe,
                                                              const std::string& folder) const
{
    test_support::program_options options;
    options.arguments = {"\\\\.\\PIPE\\" + pipe};
    options.working_directory = path_of(folder, "");
    options.environment["TMPDIR"] = base_;
    std::lock_guard hold(start_lock);
    return std::make_unique<test_support::program_run>(p.binary, options);
}

std::string binary_runs::path_of(const std::string& folder, const std::string& file) const
{
    fs::path path(base_);
    if (!folder.empty())
        path /= folder;
    if (!file.empty())
        path /= file;
    return path.string();
}

std::string binary_runs::read_file(const std::string& folder, const std::string& file) const
{
    std::ifstream in(path_of(folder, file), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void binary_runs::write_file(const std::string& folder, const std::string& file, const std::string& bytes) const
{
    std::ofstream(path_of(folder, file), std::ios::binary) << bytes;
}

std::vector<std::string> binary_runs::entries(const std::string& folder) const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_of(folder, "")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string binary_runs::pipe_name(const std::string& tag) const
{
    return "r" + std::to_string(::getpid()) + "_" + std::to_string(pipe_counter++) + "_" + tag;
}

std::string binary_runs::socket_path(const std::string& pipe) const
{
    return base_ + "/CoreFxPipe_" + pipe;
}

tarvik_host::unique_fd listen_at(const std::string& path)
{
    tarvik_host::unique_fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), 1) != 0)
        listener.reset();
    return listener;
}

tarvik_host::unique_fd accept_within(int listener, std::chrono::milliseconds limit)
{
    pollfd ready = {listener, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1)
        return tarvik_host::unique_fd();
    return tarvik_host::unique_fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

void run_in_parallel(unsigned count, unsigned threads, const std::function<void(unsigned)>& work)
{
    std::atomic<unsigned> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (unsigned i = next++; i < count; i = next++)
                work(i);
        });
    }
    for (std::thread& thread : pool)
        thread.join();
}

std::string connected_text(const program& p)
{
    const std::string notice = std::string(p.binary) == TARVIK2.binary
                                   ? "\r\nTARVIK2 version 1.00C\r\nTerminal client for named-pipe hosts, two-thread edition\r\n"
                                   : "\r\nTARVIK version 1.01C\r\nTerminal client for named-pipe hosts, single-task edition\r\n";
    return notice + "\r\nPipe Connected!\r\n";
}

}  // namespace reliability
