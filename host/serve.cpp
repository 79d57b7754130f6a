#include "host/serve.h"

#include "host/command_pty.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/serve_request.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace tarvik_host {

namespace {

using clock = std::chrono::steady_clock;

// host_session keeps its socket to itself, so the client's side is looked
// at between short waits on the command's side.
constexpr milliseconds client_probe{10};
// Before a transfer and at the end: the command's last output is taken
// once the terminal has been quiet this long (at most drain_limit).
constexpr milliseconds drain_quiet{20};
constexpr milliseconds drain_limit{1000};
// The first key request waits this long for the command's first output.
constexpr milliseconds start_pause{1000};
// Keys not yet taken by the command; beyond this the client is not read.
constexpr size_t input_limit = 1 << 16;
// A request line longer than this is refused.
constexpr size_t request_limit = 1 << 16;

int wait_ms(milliseconds wait) { return static_cast<int>(std::max<long long>(0, wait.count())); }

class serve_run {
public:
    serve_run(host_session& session, const serve_settings& settings, void (*log)(const std::string&))
        : session_(session), settings_(settings), log_(log)
    {
    }

    void run()
    {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            log_(std::string("cannot make the request channel: ") + std::strerror(errno));
            return;
        }
        requests_.reset(pair[0]);
        unique_fd command_end(pair[1]);

        command_start how;
        how.arguments = settings_.command;
        how.environment = {std::string(request_fd_variable) + "=3", "TARVIK_PIPE=" + settings_.pipe_name,
                           "TERM=ansi"};
        how.extra_descriptor = command_end.get();
        std::string error;
        command_ = command_process::start(how, error);
        command_end.reset();
        if (!command_) {
            log_(error);
            return;
        }
        log_("command started, pid " + std::to_string(command_->pid()));
        session_.set_write_timeout(settings_.write_timeout);
        // A command that is still starting has not asked for input yet.
        ask_after_ = clock::now() + start_pause;

        relay();
        if (session_.is_open())
            drain_output();
        log_("command ended: " + command_->finish());
    }

private:
    void relay()
    {
        for (;;) {
            milliseconds timeout = client_probe;
            if (wants_key_request()) {
                auto due = std::chrono::duration_cast<milliseconds>(ask_after_ - clock::now());
                timeout = std::min(timeout, std::max(due, milliseconds(0)));
            }
            pollfd waits[2] = {{command_->terminal(), static_cast<short>(POLLIN | (input_.empty() ? 0 : POLLOUT)), 0},
                               {requests_ ? requests_.get() : -1, POLLIN, 0}};
            int ready = ::poll(waits, 2, wait_ms(timeout));
            if (ready < 0 && errno != EINTR)
                return;
            if (ready > 0 && (waits[0].revents & (POLLIN | POLLHUP | POLLERR)) && !forward_output())
                return;
            if (ready > 0 && (waits[0].revents & POLLOUT))
                feed_command();
            if (ready > 0 && (waits[1].revents & (POLLIN | POLLHUP | POLLERR)) && !take_requests())
                return;
            if (!take_keys())
                return;
            if (terminal_closed_ || command_->ended())
                return;
            if (wants_key_request() && clock::now() >= ask_after_) {
                // A command that is busy will write more or ask for input
                // later; look again after another pause.
                if (!command_->session_idle()) {
                    ask_after_ = clock::now() + settings_.key_pause;
                    continue;
                }
                if (!session_.write("\xFF\x01"))
                    return;
                key_asked_ = true;
            }
        }
    }

    bool wants_key_request() const { return settings_.ask_for_keys && !key_asked_; }

    void quiet_for_a_while() { ask_after_ = std::max(ask_after_, clock::now() + settings_.key_pause); }

    // Sends what the terminal holds now to the client; false when the
    // client is gone.
    bool forward_output()
    {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(command_->terminal(), chunk, sizeof chunk);
            if (n > 0) {
                ask_after_ = clock::now() + settings_.key_pause;
                if (!session_.write(escape_output(std::string_view(chunk, static_cast<size_t>(n)))))
                    return false;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                terminal_closed_ = true;  // EIO: nothing holds the terminal any more
            return true;
        }
    }

    // Takes the command's output until the terminal stays quiet.
    void drain_output()
    {
        auto limit = clock::now() + drain_limit;
        while (!terminal_closed_ && clock::now() < limit) {
            if (!forward_output())
                return;
            pollfd wait{command_->terminal(), POLLIN, 0};
            if (::poll(&wait, 1, wait_ms(drain_quiet)) <= 0)
                return;
        }
    }

    // Reads the client's bytes that are there now and hands them to the
    // command; false when the client is gone.
    bool take_keys()
    {
        if (input_.size() >= input_limit)
            return true;
        bytes_read got = session_.read_while_arriving(milliseconds(0), milliseconds(0));
        if (!got.bytes.empty()) {
            key_asked_ = false;  // the request is answered, or the client sends keys unasked
            quiet_for_a_while();  // the command's answer to the key comes first
            input_ += got.bytes;
            feed_command();
        }
        return got.status == io_status::ok;
    }

    void feed_command()
    {
        while (!input_.empty()) {
            ssize_t n = ::write(command_->terminal(), input_.data(), input_.size());
            if (n > 0) {
                input_.erase(0, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                input_.clear();  // the terminal is gone; the loop notices
            return;
        }
    }

    // Reads request lines and carries them out; false when the client is gone.
    bool take_requests()
    {
        char chunk[1024];
        ssize_t n = ::read(requests_.get(), chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return true;
        if (n <= 0) {
            requests_.reset();  // the command closed it: no more requests
            return true;
        }
        pending_requests_.append(chunk, static_cast<size_t>(n));
        if (pending_requests_.find('\n') == std::string::npos && pending_requests_.size() > request_limit) {
            pending_requests_.clear();
            log_("request refused: too long");
            std::string answer = answer_error("request too long");
            ::send(requests_.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            return true;
        }
        for (size_t end; (end = pending_requests_.find('\n')) != std::string::npos;) {
            std::string line = pending_requests_.substr(0, end);
            pending_requests_.erase(0, end + 1);
            std::string answer = carry_out(line);
            if (requests_)
                ::send(requests_.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (!session_.is_open())
                return false;
        }
        return true;
    }

    std::string carry_out(const std::string& line)
    {
        std::string problem;
        auto request = parse_request(line, problem);
        if (!request) {
            log_("request refused: " + problem);
            return answer_error(problem);
        }
        // What the command wrote before it asked is shown before the
        // transfer takes the pipe.
        drain_output();
        if (!session_.is_open())
            return answer_error("the client is gone");
        key_asked_ = false;  // after a transfer the client reads the pipe again
        std::string answer = request->verb == serve_verb::push ? push(*request) : pull(*request);
        quiet_for_a_while();  // the command reads the answer and goes on
        return answer;
    }

    std::string push(const serve_request& request)
    {
        std::ifstream in(request.host_file, std::ios::binary);
        if (!in) {
            log_("push " + request.host_file + ": cannot read it");
            return answer_error("cannot read " + request.host_file + ": " + std::strerror(errno));
        }
        push_options options;
        options.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        options.name = request.client_name;
        options.answer_timeout = settings_.answer_timeout;
        xfer_report report = push_file(session_, options);
        log_("push " + request.host_file + " as " + request.client_name + ": " + to_string(report.end));
        if (report.end != xfer_end::acked)
            return answer_error(to_string(report.end));
        return answer_ok(report.data_bytes);
    }

    std::string pull(const serve_request& request)
    {
        pull_options options;
        options.name = request.client_name;
        options.answer_timeout = settings_.answer_timeout;
        pull_report report = pull_file(session_, options);
        log_("pull " + request.client_name + " into " + request.host_file + ": " + to_string(report.end));
        if (report.end != xfer_end::acked)
            return answer_error(to_string(report.end));
        std::ofstream out(request.host_file, std::ios::binary | std::ios::trunc);
        out.write(report.data.data(), static_cast<std::streamsize>(report.data.size()));
        out.close();
        if (!out)
            return answer_error("cannot write " + request.host_file);
        return answer_ok(report.data.size());
    }

    host_session& session_;
    const serve_settings& settings_;
    void (*log_)(const std::string&);
    std::unique_ptr<command_process> command_;
    unique_fd requests_;
    std::string pending_requests_;
    std::string input_;  // client bytes the command has not taken yet
    clock::time_point ask_after_;  // a key is asked for once the command has been quiet until then
    bool key_asked_ = false;
    bool terminal_closed_ = false;
};

}  // namespace

std::string escape_output(std::string_view bytes)
{
    std::string result;
    result.reserve(bytes.size());
    for (char c : bytes) {
        result += c;
        if (static_cast<uint8_t>(c) == 0xFF)
            result += c;
    }
    return result;
}

void serve_command(host_session& session, const serve_settings& settings, void (*log)(const std::string&))
{
    serve_run(session, settings, log).run();
    session.close();
}

}  // namespace tarvik_host
