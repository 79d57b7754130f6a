#include "host/serve.h"

#include "host/command_locale.h"
#include "host/command_pty.h"
#include "host/cursor_keys.h"
#include "host/pull_file.h"
#include "host/repeat_expander.h"
#include "host/push_file.h"
#include "host/serve_request.h"
#include "host/stored_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace tarvik_host {

namespace {

using clock = std::chrono::steady_clock;

// Before a transfer and at the end: the command's last output is taken
// once the terminal has been quiet this long (at most drain_limit).
constexpr milliseconds drain_quiet{20};
constexpr milliseconds drain_limit{1000};
// The first key request waits this long for the command's first output.
constexpr milliseconds start_pause{1000};
// A key that answers a request this soon was waiting at the client: the
// user typed ahead, and more keys may wait. Then, for the key pause that
// follows, the next key is asked for as soon as the command waits to read
// its terminal again and its output has been quiet for typed_ahead_pause
// (what it wrote before it went back to reading is out by then), instead
// of after the whole pause.
constexpr milliseconds typed_ahead_answer{10};
constexpr milliseconds typed_ahead_pause{2};
// Where the system gives no descriptor for the command's end, the command
// is looked at this often.
constexpr milliseconds end_probe{100};
// Keys not yet taken by the command; beyond this the client is not read.
constexpr size_t input_limit = 1 << 16;
// A request line longer than this is refused.
constexpr size_t request_limit = 1 << 16;
// What ends the client's progress line after a transfer.
constexpr const char* line_end = "\r\n";

int wait_ms(milliseconds wait) { return static_cast<int>(std::clamp<long long>(wait.count(), 0, 1 << 30)); }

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
                           "TERM=" + settings_.term};
        // In a UTF-8 locale ncurses sends even a code-page terminal's boxes
        // as UTF-8, which the user's luit then takes for code-page bytes:
        // such a command gets a single-byte locale unless the host was
        // started in one.
        if (draws_with_code_page(settings_.term) && !is_single_byte_locale(own_character_locale()))
            how.environment.push_back(std::string("LC_ALL=") + code_page_locale);
        how.columns = settings_.columns;
        how.rows = settings_.rows;
        how.extra_descriptor = command_end.get();
        how.open_files = settings_.open_files;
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
    // Waits on the command's terminal, its requests, the client and the
    // command's end at once; wakes for nothing else but a key request
    // that falls due.
    void relay()
    {
        for (;;) {
            if (terminal_closed_ || command_->ended())
                return;
            milliseconds timeout{-1};
            if (wants_key_request())
                timeout = std::max(std::chrono::duration_cast<milliseconds>(ask_after_ - clock::now()), milliseconds(0));
            if (command_->exit_descriptor() < 0)
                timeout = timeout.count() < 0 ? end_probe : std::min(timeout, end_probe);
            bool room = input_.size() < input_limit;
            if (room && session_.buffered() > 0)
                timeout = milliseconds(0);
            pollfd waits[4] = {
                {command_->terminal(), static_cast<short>(POLLIN | (input_.empty() ? 0 : POLLOUT)), 0},
                {requests_ ? requests_.get() : -1, POLLIN, 0},
                {room ? session_.descriptor() : -1, POLLIN, 0},
                {command_->exit_descriptor(), POLLIN, 0},
            };
            int ready = ::poll(waits, 4, timeout.count() < 0 ? -1 : wait_ms(timeout));
            if (ready < 0 && errno != EINTR)
                return;
            if (ready < 0)
                continue;
            if ((waits[0].revents & (POLLIN | POLLHUP | POLLERR)) && !forward_output())
                return;
            if (waits[0].revents & POLLOUT)
                feed_command();
            if ((waits[1].revents & (POLLIN | POLLHUP | POLLERR)) && !take_requests())
                return;
            if ((waits[2].revents || (room && session_.buffered() > 0)) && !take_keys())
                return;
            if (!ask_for_key_when_due())
                return;
        }
    }

    bool wants_key_request() const { return settings_.ask_for_keys && !key_asked_; }

    bool typed_ahead() const { return clock::now() < typed_ahead_until_; }

    milliseconds pause() const { return typed_ahead() ? typed_ahead_pause : settings_.key_pause; }

    void quiet_for_a_while() { ask_after_ = std::max(ask_after_, clock::now() + pause()); }

    // Asks for a key once the command has been quiet long enough and waits
    // for input; false when the client is gone.
    bool ask_for_key_when_due()
    {
        if (!wants_key_request() || clock::now() < ask_after_)
            return true;
        // Keys typed ahead are asked for once the command reads again; a
        // command that is busy will write more or ask for input later:
        // look again after another pause.
        bool waits = typed_ahead() ? command_->reads_terminal() : command_->session_idle();
        if (!waits) {
            ask_after_ = clock::now() + pause();
            return true;
        }
        // What it wrote before it went to wait goes out before the request.
        if (!forward_output())
            return false;
        if (clock::now() < ask_after_)
            return true;
        if (!session_.write("\xFF\x01"))
            return false;
        key_asked_ = true;
        asked_at_ = clock::now();
        return true;
    }

    // Sends what the terminal holds now to the client; false when the
    // client is gone.
    bool forward_output()
    {
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(command_->terminal(), chunk, sizeof chunk);
            if (n > 0) {
                std::string_view output(chunk, static_cast<size_t>(n));
                mode_.watch(output);
                ask_after_ = clock::now() + pause();
                std::string expanded;
                if (draws_with_code_page(settings_.term)) {
                    expanded = repeats_.expand(output);
                    output = expanded;
                }
                if (!session_.write(escape_output(output)))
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
        bytes_read got = session_.read_while_arriving(milliseconds(0), milliseconds(0));
        if (!got.bytes.empty()) {
            // A key that came at once for the request was typed ahead.
            bool at_once = key_asked_ && clock::now() - asked_at_ <= typed_ahead_answer;
            typed_ahead_until_ = at_once ? clock::now() + settings_.key_pause : clock::time_point();
            key_asked_ = false;   // the request is answered, or the client sends keys unasked
            quiet_for_a_while();  // the command's answer to the key comes first
            if (settings_.keys == cursor_keys::ansi)
                input_ += translate_cursor_keys(got.bytes, mode_.application());
            else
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
        typed_ahead_until_ = clock::time_point();
        std::string answer = request->verb == serve_verb::push ? push(*request) : pull(*request);
        quiet_for_a_while();  // the command reads the answer and goes on
        return answer;
    }

    // The client's count of bytes is left on a line that the command's next
    // output would write over: that line is ended first.
    void end_progress_line(bool left_open)
    {
        if (left_open && session_.is_open())
            session_.write(line_end);
    }

    std::string push(const serve_request& request)
    {
        std::ifstream in(request.host_file, std::ios::binary);
        if (!in) {
            log_("push " + request.host_file + ": cannot read it");
            return answer_error("cannot read " + request.host_file + ": " + std::strerror(errno));
        }
        push_options options;
        options.stream = &in;
        options.name = request.client_name;
        options.answer_timeout = settings_.answer_timeout;
        transfer_report report = push_file(session_, options);
        end_progress_line(push_left_progress_line(report));
        log_("push " + request.host_file + " as " + request.client_name + ": " + to_string(report.end));
        if (report.end == transfer_end::file_failed)
            return answer_error("cannot read " + request.host_file);
        if (report.end != transfer_end::acked)
            return answer_error(to_string(report.end));
        return answer_ok(report.data_bytes);
    }

    std::string pull(const serve_request& request)
    {
        stored_file file;
        if (!file.open(request.host_file)) {
            log_("pull " + request.client_name + " into " + request.host_file + ": " + file.error());
            return answer_error("cannot write " + request.host_file);
        }
        pull_options options;
        options.name = request.client_name;
        options.answer_timeout = settings_.answer_timeout;
        options.max_bytes = settings_.max_pull;
        options.store = [&file](std::string_view bytes) { return file.write(bytes); };
        pull_report report = pull_file(session_, options);
        end_progress_line(pull_left_progress_line(report));
        log_("pull " + request.client_name + " into " + request.host_file + ": " + to_string(report.end));
        if (report.end == transfer_end::too_large)
            return answer_error("larger than " + std::to_string(settings_.max_pull) + " bytes");
        if (report.end == transfer_end::file_failed) {
            log_("cannot write " + request.host_file + ": " + file.error());
            return answer_error("cannot write " + request.host_file);
        }
        if (report.end != transfer_end::acked)
            return answer_error(to_string(report.end));
        if (!file.commit()) {
            log_("cannot write " + request.host_file + ": " + file.error());
            return answer_error("cannot write " + request.host_file);
        }
        return answer_ok(report.data_bytes);
    }

    host_session& session_;
    const serve_settings& settings_;
    void (*log_)(const std::string&);
    std::unique_ptr<command_process> command_;
    unique_fd requests_;
    std::string pending_requests_;
    std::string input_;  // client bytes the command has not taken yet
    cursor_key_mode mode_;
    repeat_expander repeats_;  // for a code-page terminal type
    clock::time_point ask_after_;  // a key is asked for once the command has been quiet until then
    clock::time_point asked_at_;   // when the last key was asked for
    bool key_asked_ = false;
    clock::time_point typed_ahead_until_;  // the last key was waiting at the client when asked for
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
