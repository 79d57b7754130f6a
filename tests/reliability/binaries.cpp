#include "binaries.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "files.h"
#include "shown_texts.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

namespace reliability {

namespace fs = std::filesystem;

namespace {

// Starting a program opens a pseudo-terminal and forks; one start at a time,
// so that no child inherits another run's terminal before it is marked
// close-on-exec.
std::mutex start_lock;

}  // namespace

std::string binary_runs::make_run_folder(const std::string& name) const
{
    fs::create_directory(base_.path() / name);
    return name;
}

std::unique_ptr<test_support::program_run> binary_runs::start(const program& p, const std::string& pipe,
                                                              const std::string& folder, bool output_on_terminal) const
{
    test_support::program_options options;
    options.output_on_terminal = output_on_terminal;
    options.arguments = {"\\\\.\\PIPE\\" + pipe};
    options.working_directory = path_of(folder, "");
    options.environment["TMPDIR"] = base_.path().string();
    std::lock_guard hold(start_lock);
    return std::make_unique<test_support::program_run>(p.binary, options);
}

std::string binary_runs::path_of(const std::string& folder, const std::string& file) const
{
    fs::path path = base_.path();
    if (!folder.empty())
        path /= folder;
    if (!file.empty())
        path /= file;
    return path.string();
}

std::string binary_runs::read_file(const std::string& folder, const std::string& file) const
{
    return test_support::read_file(path_of(folder, file));
}

void binary_runs::write_file(const std::string& folder, const std::string& file, const std::string& bytes) const
{
    test_support::write_file(path_of(folder, file), bytes);
}

std::vector<std::string> binary_runs::entries(const std::string& folder) const
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_of(folder, "")))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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
    const std::string& banner =
        std::string(p.binary) == TARVIK2.binary ? test_support::TARVIK2_BANNER : test_support::TARVIK_BANNER;
    return banner + test_support::PIPE_CONNECTED;
}

}  // namespace reliability
