#include "program_fixture.h"

#include "host/pipe_path.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "files.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace program_tests {

busy_listener::busy_listener(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 || ::shutdown(fd_, SHUT_RD) != 0)
        throw std::runtime_error("busy listener at " + path);
}

busy_listener::~busy_listener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int busy_listener::pending() const
{
    int count = 0;
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++count)
        ::close(fd);
    return count;
}

void program_fixture::SetUp()
{
    pipe_name_ = test_support::unique_pipe_name();
}

void program_fixture::TearDown()
{
    if (server_)
        server_->stop();
    if (host_thread_.joinable())
        host_thread_.join();
    server_.reset();
}

std::string program_fixture::pipe_argument() const { return "\\\\.\\PIPE\\" + pipe_name_; }

std::string program_fixture::socket_path() const { return tarvik_host::pipe_socket_path(pipe_name_); }

void program_fixture::start_host(host_script script, int instances)
{
    if (server_)
        throw std::logic_error("one host per test");
    server_ = std::make_unique<tarvik_host::pipe_server>(pipe_name_, instances);
    host_thread_ = std::thread([this, script = std::move(script)] {
        try {
            std::optional<tarvik_host::host_session> session = server_->accept(wait_limit);
            if (session) {
                accepted_ = true;
                script(*session);
                session->close();
            }
        } catch (const std::exception& error) {
            ADD_FAILURE() << "host: " << error.what();
        }
        host_done_.set();
    });
}

bool program_fixture::wait_host(std::chrono::milliseconds timeout)
{
    return host_done_.wait(timeout) && accepted_;
}

std::unique_ptr<test_support::program_run> program_fixture::run(const std::string& binary,
                                                                const std::vector<std::string>& arguments,
                                                                test_support::program_options options)
{
    options.arguments = arguments;
    if (options.working_directory.empty())
        options.working_directory = folder();
    options.environment.emplace("TMPDIR", folder());
    return std::make_unique<test_support::program_run>(binary, options);
}

std::string program_fixture::resolve(const std::string& file) const
{
    return (!file.empty() && file[0] == '/') ? file : path_of(file);
}

void program_fixture::write_file(const std::string& file, const std::string& bytes) const
{
    test_support::write_file(resolve(file), bytes);
}

std::string program_fixture::read_file(const std::string& file) const
{
    return test_support::read_file(resolve(file));
}

bool program_fixture::file_exists(const std::string& file) const
{
    return std::filesystem::exists(resolve(file));
}

}  // namespace program_tests
