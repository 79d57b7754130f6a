// run_in_child: code that may end the process with DosExit runs in a forked
// child, which sends its record back over a socket before it ends.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "scripted_state.h"

namespace scripted {

using namespace detail;

namespace {

using steady = std::chrono::steady_clock;

constexpr char MAGIC[4] = {'S', 'R', 'E', 'C'};
constexpr std::size_t HEADER_SIZE = 8;  // magic and payload length
constexpr auto DUMP_WAIT = std::chrono::seconds(3);
constexpr auto EXIT_WAIT = std::chrono::seconds(5);

std::atomic<int> record_socket{-1};
std::atomic<bool> record_sent{false};

// ---------------------------------------------------------------- encoding

class encoder {
public:
    void u32(std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    void u64(std::uint64_t v)
    {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    }
    void text(const std::string& s)
    {
        u32(static_cast<std::uint32_t>(s.size()));
        out_ += s;
    }
    void texts(const std::vector<std::string>& list)
    {
        u32(static_cast<std::uint32_t>(list.size()));
        for (const auto& s : list)
            text(s);
    }
    template <typename T>
    void numbers(const std::vector<T>& list)
    {
        u32(static_cast<std::uint32_t>(list.size()));
        for (T v : list)
            u32(static_cast<std::uint32_t>(v));
    }
    std::string& bytes() { return out_; }

private:
    std::string out_;
};

class decoder {
public:
    explicit decoder(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }

    std::uint32_t u32()
    {
        if (!need(4))
            return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        at_ += 4;
        return v;
    }
    std::uint64_t u64()
    {
        std::uint64_t low = u32();
        return low | (static_cast<std::uint64_t>(u32()) << 32);
    }
    std::string text()
    {
        std::uint32_t size = u32();
        if (!need(size))
            return {};
        std::string s(in_.substr(at_, size));
        at_ += size;
        return s;
    }
    std::vector<std::string> texts()
    {
        std::vector<std::string> list(count());
        for (auto& s : list)
            s = text();
        return list;
    }
    template <typename T>
    std::vector<T> numbers()
    {
        std::vector<T> list(count());
        for (auto& v : list)
            v = static_cast<T>(u32());
        return list;
    }
    // A list length, checked against what is left so that a damaged record
    // cannot ask for a huge vector.
    std::size_t count()
    {
        std::uint32_t n = u32();
        if (n > in_.size() - at_) {
            ok_ = false;
            return 0;
        }
        return n;
    }

private:
    bool need(std::size_t n)
    {
        if (!ok_ || in_.size() - at_ < n) {
            ok_ = false;
            return false;
        }
        return true;
    }

    std::string_view in_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

std::string encode(child_end end, const record& rec, USHORT action, USHORT status, const std::string& message)
{
    encoder e;
    e.u32(static_cast<std::uint32_t>(end));
    e.u32(action);
    e.u32(status);
    e.text(message);
    e.texts(rec.calls);
    e.texts(rec.stdout_writes);
    e.u32(static_cast<std::uint32_t>(rec.pipe_writes.size()));
    for (const auto& w : rec.pipe_writes) {
        e.text(w.bytes);
        e.u32(w.result);
        e.u32(w.written);
    }
    e.numbers(rec.pipe_read_counts);
    e.numbers(rec.sleeps);
    e.numbers(rec.key_waits);
    e.u32(static_cast<std::uint32_t>(rec.states_set.size()));
    for (const auto& [handle, state_word] : rec.states_set) {
        e.u32(handle);
        e.u32(state_word);
    }
    e.u32(static_cast<std::uint32_t>(rec.thread_starts.size()));
    for (const auto& t : rec.thread_starts) {
        e.u32(t.stack_given ? 1 : 0);
        e.u32(t.stack_size);
        e.u64(t.argument);
        e.u32(static_cast<std::uint32_t>(t.id));
    }
    e.u32(static_cast<std::uint32_t>(rec.files.size()));
    for (const auto& [name, data] : rec.files) {
        e.text(name);
        e.text(data);
    }
    e.texts(rec.written_files);
    e.texts(rec.open_files);

    std::string frame(MAGIC, sizeof MAGIC);
    encoder length;
    length.u32(static_cast<std::uint32_t>(e.bytes().size()));
    frame += length.bytes();
    frame += e.bytes();
    return frame;
}

bool decode(std::string_view frame, child_result& result)
{
    decoder d(frame.substr(HEADER_SIZE));
    result.end = static_cast<child_end>(d.u32());
    result.exit_action = static_cast<USHORT>(d.u32());
    result.exit_status = static_cast<USHORT>(d.u32());
    result.message = d.text();
    record& rec = result.rec;
    rec.calls = d.texts();
    rec.stdout_writes = d.texts();
    rec.pipe_writes.resize(d.count());
    for (auto& w : rec.pipe_writes) {
        w.bytes = d.text();
        w.result = static_cast<USHORT>(d.u32());
        w.written = static_cast<USHORT>(d.u32());
    }
    rec.pipe_read_counts = d.numbers<USHORT>();
    rec.sleeps = d.numbers<ULONG>();
    rec.key_waits = d.numbers<USHORT>();
    rec.states_set.resize(d.count());
    for (auto& [handle, state_word] : rec.states_set) {
        handle = static_cast<HFILE>(d.u32());
        state_word = static_cast<USHORT>(d.u32());
    }
    rec.thread_starts.resize(d.count());
    for (auto& t : rec.thread_starts) {
        t.stack_given = d.u32() != 0;
        t.stack_size = d.u32();
        t.argument = static_cast<std::uintptr_t>(d.u64());
        t.id = static_cast<int>(d.u32());
    }
    std::size_t files = d.count();
    for (std::size_t i = 0; i < files && d.ok(); ++i) {
        std::string name = d.text();
        rec.files[name] = d.text();
    }
    rec.written_files = d.texts();
    rec.open_files = d.texts();
    return d.ok();
}

// The length of the first whole frame in `data`, or 0.
std::size_t whole_frame(const std::string& data)
{
    if (data.size() < HEADER_SIZE || std::memcmp(data.data(), MAGIC, sizeof MAGIC) != 0)
        return 0;
    decoder d(std::string_view(data).substr(sizeof MAGIC, 4));
    std::size_t size = HEADER_SIZE + d.u32();
    return data.size() >= size ? size : 0;
}

// ---------------------------------------------------------------- child side

[[noreturn]] void sleep_for_ever()
{
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Answers the parent's request for the state of a child that is out of time.
void answer_dump_request(int request_socket)
{
    char request = 0;
    ssize_t got;
    do
        got = recv(request_socket, &request, 1, 0);
    while (got < 0 && errno == EINTR);
    if (got != 1)
        return;
    state& st = the_state();
    lock held(st.m, std::defer_lock);
    auto give_up = steady::now() + std::chrono::seconds(2);
    while (!held.try_lock() && steady::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    record rec;
    std::string message = "still running";
    if (held.owns_lock()) {
        rec = snapshot_locked(held);
        held.unlock();
    } else {
        message = "still running; its state stayed locked";
    }
    send_record(child_end::timed_out, rec, 0, 0, message);
}

[[noreturn]] void child_main(const std::function<void()>& body, int records, int requests)
{
    record_socket = records;
    {
        lock held(the_state().m);
        state& st = the_state();
        st.in_child = true;
        st.ending = false;
        // The parent's threads do not exist here; their handles must not be
        // joined or detached, so they are set aside untouched.
        new std::vector<std::thread>(std::move(st.threads));
        st.threads.clear();
    }
    std::thread(answer_dump_request, requests).detach();

    child_end end = child_end::returned;
    std::string message;
    try {
        body();
    } catch (const std::exception& e) {
        end = child_end::exception;
        message = e.what();
    } catch (...) {
        end = child_end::exception;
        message = "an exception that is not a std::exception";
    }

    record rec;
    {
        state& st = the_state();
        lock held(st.m);
        rec = snapshot_locked(held);
        st.ending = true;
        st.gate_cv.notify_all();
        st.input_cv.notify_all();
    }
    if (!send_record(end, rec, 0, 0, message))
        sleep_for_ever();
    _exit(end == child_end::returned ? 0 : 1);
}

// ---------------------------------------------------------------- parent side

// Reads from the socket into `data` until it closes, a whole frame is there
// (when asked for), or the time is up. True when the socket closed.
bool read_until(int fd, std::string& data, steady::time_point deadline, bool stop_at_frame)
{
    for (;;) {
        if (stop_at_frame && whole_frame(data) != 0)
            return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno != EINTR)
            return true;
        if (ready <= 0)
            continue;
        char buffer[65536];
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0)
            data.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            return true;
    }
}

// Waits for the child; kills it when it does not end in time.
int reap(pid_t pid, steady::time_point deadline)
{
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 && errno != EINTR)
            return status;
        if (steady::now() >= deadline) {
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

const char* end_name(child_end end)
{
    switch (end) {
    case child_end::dos_exit: return "DosExit";
    case child_end::returned: return "returned";
    case child_end::exception: return "exception";
    case child_end::timed_out: return "timed out";
    case child_end::signalled: return "signalled";
    case child_end::lost: return "lost";
    }
    return "?";
}

}  // namespace

// ThreadSanitizer waits a second in every _exit by default; children end
// often here, so they end at once. TSAN_OPTIONS still overrides this.
#if defined(__SANITIZE_THREAD__)
#define SCRIPTED_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SCRIPTED_UNDER_TSAN 1
#endif
#endif
#ifdef SCRIPTED_UNDER_TSAN
extern "C" const char* __tsan_default_options() { return "atexit_sleep_ms=0"; }
#endif

namespace detail {

bool send_record(child_end end, const record& rec, USHORT action, USHORT status, const std::string& message)
{
    if (record_sent.exchange(true))
        return false;
    std::string frame = encode(end, rec, action, status, message);
    int fd = record_socket;
    std::size_t sent = 0;
    while (sent < frame.size()) {
        ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace detail

child_result run_in_child(const std::function<void()>& body, std::chrono::milliseconds timeout)
{
    child_result result;
    int records[2];
    int requests[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, records) != 0) {
        result.message = std::string("socketpair: ") + std::strerror(errno);
        return result;
    }
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) {
        result.message = std::string("socketpair: ") + std::strerror(errno);
        close(records[0]);
        close(records[1]);
        return result;
    }
    std::fflush(nullptr);

    pid_t pid;
    {
        // Forking under the lock gives the child the state in one piece.
        lock held(the_state().m);
        pid = fork();
    }
    if (pid == 0) {
        close(records[0]);
        close(requests[1]);
        child_main(body, records[1], requests[0]);
    }
    close(records[1]);
    close(requests[0]);
    if (pid < 0) {
        result.message = std::string("fork: ") + std::strerror(errno);
        close(records[0]);
        close(requests[1]);
        return result;
    }

    std::string data;
    auto deadline = steady::now() + timeout;
    bool closed = read_until(records[0], data, deadline, false);
    if (!closed) {
        result.timed_out = true;
        if (whole_frame(data) == 0) {
            char request = 'd';
            send(requests[1], &request, 1, MSG_NOSIGNAL);
            read_until(records[0], data, steady::now() + DUMP_WAIT, true);
        }
        kill(pid, SIGKILL);
    }
    int status = reap(pid, steady::now() + EXIT_WAIT);
    close(records[0]);
    close(requests[1]);

    if (std::size_t size = whole_frame(data); size != 0) {
        result.has_record = decode(std::string_view(data).substr(0, size), result);
        if (!result.has_record)
            result.rec = record{};
    }
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    if (result.timed_out)
        result.end = child_end::timed_out;
    else if (!result.has_record)
        result.end = result.signal != 0 ? child_end::signalled : child_end::lost;
    return result;
}

std::string describe(const child_result& result)
{
    std::string text = std::string("child ") + end_name(result.end);
    if (result.end == child_end::dos_exit)
        text += " (" + std::to_string(result.exit_action) + ", " + std::to_string(result.exit_status) + ")";
    text += ", exit code " + std::to_string(result.exit_code);
    if (result.signal != 0)
        text += ", signal " + std::to_string(result.signal);
    if (!result.message.empty())
        text += ", " + result.message;
    if (!result.has_record)
        return text + ", no record";
    const auto& calls = result.rec.calls;
    constexpr std::size_t SHOWN = 20;
    text += "; last calls:";
    for (std::size_t i = calls.size() > SHOWN ? calls.size() - SHOWN : 0; i < calls.size(); ++i)
        text += "\n  " + calls[i];
    text += "\nstandard output: \"" + escape(result.rec.stdout_bytes()) + "\"";
    return text;
}

}  // namespace scripted
