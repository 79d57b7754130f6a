#include "wine_fixture.h"

#include "host/host_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

extern char** environ;

namespace wine_tests {

namespace {

using namespace std::chrono_literals;

// Where wine is: Debian's wine64 package puts it outside PATH.
std::string find_wine()
{
    for (const char* candidate : {"/usr/lib/wine/wine64", "/usr/bin/wine64", "/usr/bin/wine"}) {
        if (::access(candidate, X_OK) == 0)
            return candidate;
    }
    return {};
}

const std::string& wine()
{
    static const std::string found = find_wine();
    return found;
}

std::string windows_program(const std::string& name)
{
    return std::string(TARVIK_WINDOWS_BIN) + "/" + name;
}

// Why the tests cannot run here; empty when they can.
std::string missing_part()
{
    if (wine().empty())
        return "wine is not installed (Debian: apt-get install wine64)";
    for (const char* program : {"tarvik.exe", "tarvik2.exe", "pipe_bridge.exe", "console_probe.exe"}) {
        if (::access(windows_program(program).c_str(), R_OK) != 0)
            return windows_program(program) + " is missing: build it with scripts/build-windows";
    }
    if (!std::filesystem::exists(std::string(TARVIK_WINE_PREFIX) + "/system.reg"))
        return std::string("the wine prefix ") + TARVIK_WINE_PREFIX + " was not made (see the wine_prefix test)";
    return {};
}

// Wine decodes what is typed into the terminal by the locale's character
// set, as a user's terminal sends it: UTF-8.
std::map<std::string, std::string> wine_environment()
{
    return {{"WINEPREFIX", TARVIK_WINE_PREFIX}, {"WINEDEBUG", "-all"}, {"LANG", "C.UTF-8"}};
}

// Reads from fd until `text` has come (true) or the time is up.
bool read_until(int fd, const std::string& text, std::chrono::milliseconds timeout, std::string* seen)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (seen->find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[256];
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return false;
        seen->append(chunk, static_cast<size_t>(got));
    }
    return true;
}

}  // namespace

void wine_fixture::SetUp()
{
    if (std::string missing = missing_part(); !missing.empty())
        GTEST_SKIP() << missing;
    program_fixture::SetUp();
}

void wine_fixture::TearDown()
{
    end_host();
    program_fixture::TearDown();
}

void wine_fixture::end_host()
{
    if (listener_)
        ::shutdown(listener_.get(), SHUT_RDWR);  // an accept still waiting returns
    if (host_thread_.joinable())
        host_thread_.join();
    stop_bridge();
    listener_.reset();
    accepted_ = false;
    host_done_ = std::make_unique<program_tests::event>();
}

void wine_fixture::start_host(program_tests::host_script script, int instances, bridge_end end)
{
    if (listener_)
        throw std::logic_error("one host per test");
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_.get(), 8) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on loopback TCP");

    // The bridge, its standard input a pipe whose end stops it.
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::string log = path_of("pipe_bridge.log");
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    ::posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argument_text = {wine(), windows_program("pipe_bridge.exe"), pipe_name(),
                                              std::to_string(instances), std::to_string(ntohs(address.sin_port))};
    if (end == bridge_end::disconnect)
        argument_text.push_back("disconnect");
    std::vector<char*> arguments;
    for (std::string& a : argument_text)
        arguments.push_back(a.data());
    arguments.push_back(nullptr);
    std::vector<std::string> environment_text;
    for (char** e = environ; *e != nullptr; ++e)
        environment_text.emplace_back(*e);
    for (const auto& [key, value] : wine_environment())
        environment_text.push_back(key + "=" + value);
    std::vector<char*> environment;
    for (std::string& e : environment_text)
        environment.push_back(e.data());
    environment.push_back(nullptr);
    int spawned = ::posix_spawn(&bridge_, wine().c_str(), &actions, nullptr, arguments.data(), environment.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    bridge_input_ = input[1];
    std::string said;
    bool ready = spawned == 0 && read_until(output[0], "ready", wait_limit, &said);
    ::close(output[0]);
    if (spawned != 0)
        bridge_ = -1;
    ASSERT_TRUE(ready) << "pipe_bridge.exe did not start: " << said;

    host_thread_ = std::thread([this, script = std::move(script)] {
        try {
            pollfd waiting{listener_.get(), POLLIN, 0};
            int client = -1;
            if (::poll(&waiting, 1, static_cast<int>(wait_limit.count())) == 1)
                client = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                int on = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                tarvik_host::host_session session{tarvik_host::unique_fd(client)};
                accepted_ = true;
                script(session);
                session.close();
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "host: " << error.what();
        }
        host_done_->set();
    });
}

bool wine_fixture::wait_host(std::chrono::milliseconds timeout)
{
    return host_done_->wait(timeout) && accepted_;
}

std::unique_ptr<test_support::program_run> wine_fixture::run_exe(const std::string& program,
                                                                 const std::vector<std::string>& arguments,
                                                                 test_support::program_options options)
{
    std::vector<std::string> wine_arguments = {windows_program(program)};
    wine_arguments.insert(wine_arguments.end(), arguments.begin(), arguments.end());
    for (const auto& [key, value] : wine_environment())
        options.environment.emplace(key, value);
    return run(wine(), wine_arguments, std::move(options));
}

std::string wine_fixture::output_for(const std::string& program, const std::string& from_host)
{
    start_host([&](tarvik_host::host_session& host) { EXPECT_TRUE(host.write(from_host)); });
    auto client = run_exe(program, {pipe_argument()});
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_TRUE(wait_host());
    return client->output();
}

void wine_fixture::stop_bridge()
{
    if (bridge_input_ >= 0)
        ::close(bridge_input_);
    bridge_input_ = -1;
    if (bridge_ < 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(bridge_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(bridge_, SIGKILL);
            ::waitpid(bridge_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    bridge_ = -1;
}

}  // namespace wine_tests
