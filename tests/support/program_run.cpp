#include "program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace {

void write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

#if defined(__SANITIZE_THREAD__)
constexpr bool SIGNALS_MAY_BE_LOST = true;
#else
constexpr bool SIGNALS_MAY_BE_LOST = false;
#endif
constexpr auto SIGNAL_AGAIN_AFTER = std::chrono::seconds(2);

bool is_ending_signal(int signal_number)
{
    return signal_number == SIGINT || signal_number == SIGTERM || signal_number == SIGHUP || signal_number == SIGQUIT;
}

}  // namespace

program_run::program_run(const std::string& binary, const program_options& options)
{
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    ::tcgetattr(slave_, &before_);

    int output_pipe[2];
    if (::pipe2(output_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    int input_fd = -1;
    int input_pipe[2] = {-1, -1};
    switch (options.input) {
    case standard_input::terminal:
        break;
    case standard_input::dev_null:
        input_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        break;
    case standard_input::file: {
        char path[] = "/tmp/tarvik-input-XXXXXX";
        input_fd = ::mkostemp(path, O_CLOEXEC);
        write_all(input_fd, options.input_bytes);
        ::lseek(input_fd, 0, SEEK_SET);
        ::unlink(path);
        break;
    }
    case standard_input::pipe:
        if (::pipe2(input_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        input_fd = input_pipe[0];
        input_ = input_pipe[1];
        break;
    }

    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
    std::map<std::string, std::string> environment = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}, {"TERM", "xterm"}};
    if (const char* tmpdir = ::getenv("TMPDIR"))
        environment["TMPDIR"] = tmpdir;
    for (const auto& [key, value] : options.environment)
        environment[key] = value;
    std::vector<std::string> env_text;
    for (const auto& [key, value] : environment)
        env_text.push_back(key + "=" + value);
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
        ::dup2(input_fd >= 0 ? input_fd : slave_, 0);
        ::dup2(options.output_on_terminal ? slave_ : output_pipe[1], 1);
        ::dup2(slave_, 2);
        if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(output_pipe[1]);
    output_ = output_pipe[0];
    if (input_fd >= 0)
        ::close(input_fd);
    if (options.input == standard_input::pipe) {
        if (!options.input_bytes.empty())
            feed_input(options.input_bytes);
        if (options.close_input_pipe)
            close_input();
    }
}

program_run::~program_run()
{
    if (!exited_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {master_, slave_, output_, input_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

void program_run::type(const std::string& bytes)
{
    write_all(master_, bytes);
    if (SIGNALS_MAY_BE_LOST && bytes.find('\x03') != std::string::npos)
        ending_signal_ = SIGINT;
}

size_t program_run::type_without_waiting(const std::string& bytes)
{
    int flags = ::fcntl(master_, F_GETFL);
    ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::fcntl(master_, F_SETFL, flags);
    return done;
}

size_t program_run::type_as_taken(const std::string& bytes, std::chrono::milliseconds timeout)
{
    constexpr size_t PIECE = 65536;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t typed = 0;
    while (typed < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        size_t took = type_without_waiting(bytes.substr(typed, PIECE));
        typed += took;
        if (took == 0)
            drain(std::chrono::milliseconds(1));
        else
            drain(std::chrono::milliseconds(0));
    }
    return typed;
}

void program_run::feed_input(const std::string& bytes)
{
    write_all(input_, bytes);
}

void program_run::close_input()
{
    if (input_ >= 0)
        ::close(input_);
    input_ = -1;
}

void program_run::drain(std::chrono::milliseconds timeout)
{
    pollfd fds[2] = {{output_eof_ ? -1 : output_, POLLIN, 0}, {master_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0)
        return;
    char buffer[65536];
    if (fds[0].revents != 0) {
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        if (n > 0)
            captured_.append(buffer, static_cast<size_t>(n));
        else
            output_eof_ = true;
    }
    if (fds[1].revents & POLLIN) {
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n > 0)
            terminal_text_.append(buffer, static_cast<size_t>(n));
    }
}

bool program_run::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        drain(std::min(left, std::chrono::milliseconds(100)));
    }
    return true;
}

bool program_run::wait_for_output(const std::string& text, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return captured_.find(text) != std::string::npos; }, timeout);
}

bool program_run::wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return terminal_text_.find(text) != std::string::npos; }, timeout);
}

bool program_run::wait_for_output_size(size_t size, std::chrono::milliseconds timeout)
{
    return wait_until([&] { return captured_.size() >= size; }, timeout);
}

bool program_run::wait_for_terminal_written(std::chrono::milliseconds timeout)
{
    const std::string mark = "\x1b[0n(written)";
    std::size_t from = terminal_text_.size();
    write_all(slave_, mark);
    bool came = wait_until([&] { return terminal_text_.find(mark, from) != std::string::npos; }, timeout);
    if (came)
        terminal_text_.erase(terminal_text_.find(mark, from), mark.size());
    return came;
}

int program_run::wait_exit(std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto signal_again = std::chrono::steady_clock::now() + SIGNAL_AGAIN_AFTER;
    while (!exited_) {
        if (ending_signal_ != 0 && std::chrono::steady_clock::now() > signal_again) {
            ::kill(pid_, ending_signal_);
            signal_again += SIGNAL_AGAIN_AFTER;
        }
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            exited_ = true;
            signalled_ = WIFSIGNALED(status);
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            exited_ = true;
            signalled_ = true;
            status_ = -1;
            break;
        }
        drain(std::chrono::milliseconds(20));
    }
    // Whatever the program wrote before it ended, on both; bounded, as a
    // process it left behind may write on.
    for (int round = 0; round < 1000; ++round) {
        pollfd fds[2] = {{output_eof_ ? -1 : output_, POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(fds, 2, 0) <= 0 || (fds[0].revents == 0 && (fds[1].revents & POLLIN) == 0))
            break;
        drain(std::chrono::milliseconds(0));
    }
    return status_;
}

void program_run::send_signal(int signal_number)
{
    ::kill(pid_, signal_number);
    if (SIGNALS_MAY_BE_LOST && is_ending_signal(signal_number))
        ending_signal_ = signal_number;
}

const std::string& program_run::output()
{
    drain(std::chrono::milliseconds(0));
    return captured_;
}

const std::string& program_run::terminal()
{
    drain(std::chrono::milliseconds(0));
    return terminal_text_;
}

termios program_run::settings_now() const
{
    termios now{};
    ::tcgetattr(slave_, &now);
    return now;
}

bool program_run::terminal_restored() const
{
    return same_terminal_settings(before_, settings_now());
}

bool same_terminal_settings(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace test_support
