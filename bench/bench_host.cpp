// The host side of the benchmarks: serves one pipe to one client command
// that it starts itself, does one job as fast as a host can, and waits for
// the client to end. The same host serves the clients and the references.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/pipe_server.h"
#include "wire.h"

namespace {

using bench::reader;
using clock_type = std::chrono::steady_clock;

constexpr int CONNECT_WAIT_MS = 20000;
constexpr int ANSWER_WAIT_MS = 20000;
constexpr int CLIENT_END_WAIT_MS = 30000;
constexpr int KEY_WARM_UP = 50;

const char USAGE[] =
    "Usage: tarvik-bench-host MODE NAME [ARGUMENTS] [OPTIONS] -- COMMAND [ARGUMENTS]\n"
    "       tarvik-bench-host pair -- COMMAND1 [ARGUMENTS] -- COMMAND2 [ARGUMENTS]\n"
    "\n"
    "Serves the pipe NAME (a socket at $TMPDIR/CoreFxPipe_NAME, or through smbd with --samba) to the\n"
    "one client COMMAND that it starts, does one job, closes the connection and waits for COMMAND\n"
    "to end.\n"
    "\n"
    "Modes:\n"
    "  stream NAME BYTES            writes BYTES bytes of text in large writes\n"
    "  send-file NAME FILE AS SIZE  the client receives FILE under the name AS, in frames of SIZE\n"
    "                               data bytes (1 to 1023)\n"
    "  recv-file NAME AS BYTES      the client sends its file AS, which must hold BYTES bytes\n"
    "  keys NAME COUNT              (with --pty) types COUNT keys into the client's terminal, each\n"
    "                               once the last one reached the pipe; prints the latencies\n"
    "  idle NAME SECONDS            holds the connection; prints the client's CPU time and wake-ups\n"
    "  pair                         runs the two commands on the two ends of one socket pair\n"
    "                               (standard input and output), for programs that bring both ends\n"
    "\n"
    "Options:\n"
    "  --pty          COMMAND runs on a new pseudo-terminal (raw mode, its controlling terminal and\n"
    "                 standard input, output and error) whose output the host reads and drops\n"
    "  --dir DIR      COMMAND's working folder\n"
    "  --expect FILE  recv-file: the data must equal FILE's\n"
    "  --output FILE  COMMAND's standard output goes to FILE (with --pty too: the terminal stays its\n"
    "                 controlling terminal, standard input and error)\n"
    "  --typing US    stream with --pty: types a key into the terminal every US microseconds while\n"
    "                 the stream lasts, and checks that every key reaches the pipe\n"
    "  --samba DIR    serves the pipe where smbd hands it over (DIR/np/NAME in lower case, DIR\n"
    "                 being smbd's ncalrpc dir), answering smbd's handshake first\n"
    "  --mark SHELL   keys: runs SHELL with /bin/sh once before the first measured key and once\n"
    "                 after the last, with $1 start and end (e.g. to read a connection's counters)\n"
    "\n"
    "Without --pty, COMMAND runs in a session of its own with no controlling terminal, standard\n"
    "input from /dev/null, and this program's standard output (or FILE) and error.\n"
    "Exit status: 0 when the job was done and COMMAND ended with 0, 1 otherwise, 2 wrong usage.\n";

[[noreturn]] void usage_error(const char* why)
{
    std::fprintf(stderr, "tarvik-bench-host: %s\n\n%s", why, USAGE);
    std::exit(2);
}

bool failed(const char* what)
{
    std::fprintf(stderr, "tarvik-bench-host: %s\n", what);
    return false;
}

std::optional<unsigned long long> number_of(const std::string& text)
{
    unsigned long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

struct options {
    std::string mode;
    std::string name;
    std::vector<std::string> arguments;
    bool pty = false;
    std::string dir;
    std::string expect;
    std::string output;
    unsigned long long typing_us = 0;  // 0: no typing
    std::string samba;                 // smbd's ncalrpc dir, or empty for a local socket
    std::string mark;                  // keys: a shell command around the measured keys
    std::vector<std::string> command;
    std::vector<std::string> second_command;  // pair only
};

options parse(int argc, char** argv)
{
    options parsed;
    int at = 1;
    for (; at < argc && std::string_view(argv[at]) != "--"; ++at) {
        std::string_view word = argv[at];
        if (word == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        }
        if (word == "--pty") {
            parsed.pty = true;
        } else if (word == "--typing") {
            std::optional<unsigned long long> interval = ++at < argc ? number_of(argv[at]) : std::nullopt;
            if (!interval || *interval == 0)
                usage_error("--typing needs a number of microseconds");
            parsed.typing_us = *interval;
        } else if (word == "--dir" || word == "--expect" || word == "--output" || word == "--samba" ||
                   word == "--mark") {
            if (++at == argc)
                usage_error("an option lacks its value");
            std::string* value = word == "--dir"      ? &parsed.dir
                                 : word == "--expect" ? &parsed.expect
                                 : word == "--output" ? &parsed.output
                                 : word == "--samba"  ? &parsed.samba
                                                      : &parsed.mark;
            *value = argv[at];
        } else if (parsed.mode.empty()) {
            parsed.mode = word;
        } else if (parsed.name.empty() && parsed.mode != "pair") {
            parsed.name = word;
        } else {
            parsed.arguments.emplace_back(word);
        }
    }
    if (at == argc)
        usage_error("no command after --");
    for (++at; at < argc && std::string_view(argv[at]) != "--"; ++at)
        parsed.command.emplace_back(argv[at]);
    if (parsed.mode == "pair" && at < argc) {
        for (++at; at < argc; ++at)
            parsed.second_command.emplace_back(argv[at]);
    }
    if (parsed.command.empty() || (parsed.mode == "pair" && parsed.second_command.empty()))
        usage_error("a command is missing");
    return parsed;
}

[[noreturn]] void exec_command(const std::vector<std::string>& command)
{
    std::vector<char*> words;
    for (const std::string& word : command)
        words.push_back(const_cast<char*>(word.c_str()));
    words.push_back(nullptr);
    ::execvp(words[0], words.data());
    std::fprintf(stderr, "tarvik-bench-host: cannot run %s: %s\n", words[0], std::strerror(errno));
    ::_exit(127);
}

void enter_folder(const std::string& dir)
{
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "tarvik-bench-host: cannot enter %s\n", dir.c_str());
        ::_exit(127);
    }
}

void put_on_fd(int from, int to)
{
    if (from != to)
        ::dup2(from, to);
}

// A new pseudo-terminal in raw mode: the master, the slave's path, and the
// slave held open so that the master reads nothing but data until the
// client has it open too.
bool open_terminal(int* master, std::string* slave_path, int* slave_held)
{
    *master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (*master < 0 || ::grantpt(*master) != 0 || ::unlockpt(*master) != 0)
        return failed("no pseudo-terminal");
    const char* name = ::ptsname(*master);
    if (name == nullptr)
        return failed("no pseudo-terminal name");
    *slave_path = name;
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0)
        return failed("cannot open the pseudo-terminal");
    termios mode{};
    ::tcgetattr(slave, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave, TCSANOW, &mode);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ::ioctl(slave, TIOCSWINSZ, &size);
    *slave_held = slave;
    return true;
}

pid_t start_client(const options& given, const std::string& slave_path)
{
    pid_t child = ::fork();
    if (child != 0)
        return child;
    ::setsid();
    if (!slave_path.empty()) {
        int slave = ::open(slave_path.c_str(), O_RDWR);  // becomes the controlling terminal
        if (slave < 0)
            ::_exit(127);
        ::ioctl(slave, TIOCSCTTY, 0);
        for (int fd = 0; fd < 3; ++fd)
            put_on_fd(slave, fd);
        if (slave > 2)
            ::close(slave);
        if (!given.output.empty()) {
            int output = ::open(given.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (output < 0)
                ::_exit(127);
            put_on_fd(output, 1);
            ::close(output);
        }
    } else {
        int nothing = ::open("/dev/null", O_RDONLY);
        put_on_fd(nothing, 0);
        if (nothing > 0)
            ::close(nothing);
        if (!given.output.empty()) {
            int output = ::open(given.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (output < 0)
                ::_exit(127);
            put_on_fd(output, 1);
            if (output > 1)
                ::close(output);
        }
    }
    enter_folder(given.dir);
    exec_command(given.command);
}

// Waits for the child to end; stops it when it takes too long.
int wait_for_client(pid_t child, int limit_ms)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    int status = 0;
    for (int signal_number : {0, SIGTERM, SIGKILL}) {
        if (signal_number != 0)
            ::kill(child, signal_number);
        while (clock_type::now() < deadline || signal_number == SIGKILL) {
            pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (done < 0)
                return 127;
            ::usleep(2000);
        }
        deadline = clock_type::now() + std::chrono::milliseconds(2000);
    }
    return 127;
}

// The client's connection (through smbd: after the handshake), or nothing
// when it does not come in time or the client ended first.
std::optional<tarvik_host::host_session> accept_client(tarvik_host::pipe_server& server, pid_t child)
{
    auto deadline = clock_type::now() + std::chrono::milliseconds(CONNECT_WAIT_MS);
    while (clock_type::now() < deadline) {
        if (std::optional<tarvik_host::host_session> session = server.accept(std::chrono::milliseconds(100)))
            return session;
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            failed("the client ended before it connected");
            return std::nullopt;
        }
    }
    failed("no client connected");
    return std::nullopt;
}

bool wait_readable(int fd, int timeout_ms)
{
    pollfd ready = {fd, POLLIN, 0};
    int polled = 0;
    do {
        polled = ::poll(&ready, 1, timeout_ms);
    } while (polled < 0 && errno == EINTR);
    return polled > 0;
}

// Lines of 78 letters and digits with CR LF: no byte that a client treats
// specially.
std::vector<std::uint8_t> text_block(std::size_t lines)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::uint8_t> block;
    block.reserve(lines * 80);
    for (std::size_t line = 0; line < lines; ++line) {
        for (std::size_t column = 0; column < 78; ++column)
            block.push_back(static_cast<std::uint8_t>(alphabet[(line + column) % alphabet.size()]));
        block.push_back('\r');
        block.push_back('\n');
    }
    return block;
}

bool serve_stream(int connection, unsigned long long bytes)
{
    static const std::vector<std::uint8_t> block = text_block(62 * 211);  // 1 MiB, whole lines
    while (bytes > 0) {
        std::size_t part = static_cast<std::size_t>(std::min<unsigned long long>(bytes, block.size()));
        if (!bench::send_all(connection, block.data(), part))
            return failed("the client stopped reading");
        bytes -= part;
    }
    return true;
}

// The stream, while a key is typed into the client's terminal every
// interval: letters in turn, each of which must reach the pipe, in order.
bool serve_stream_while_typing(int connection, int master, unsigned long long bytes, unsigned long long interval_us)
{
    std::atomic<bool> streaming{true};
    std::atomic<unsigned long long> typed{0};
    std::atomic<unsigned long long> arrived{0};
    std::atomic<bool> wrong{false};
    std::thread typist([&] {
        auto next = clock_type::now();
        while (streaming) {
            auto key = static_cast<std::uint8_t>('a' + typed % 26);
            if (::write(master, &key, 1) == 1)
                ++typed;
            next += std::chrono::microseconds(interval_us);
            std::this_thread::sleep_until(next);
        }
    });
    std::thread keys([&] {
        std::uint8_t chunk[4096];
        for (;;) {
            ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] != 'a' + arrived % 26)
                    wrong = true;
                ++arrived;
            }
        }
    });
    bool sent = serve_stream(connection, bytes);
    streaming = false;
    typist.join();
    auto deadline = clock_type::now() + std::chrono::milliseconds(ANSWER_WAIT_MS);
    while (arrived < typed && clock_type::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::shutdown(connection, SHUT_RD);
    keys.join();
    if (!sent)
        return false;
    if (wrong || arrived != typed)
        return failed("the keys typed did not all reach the pipe, in order");
    return true;
}

// Sends one frame and waits for its ACK, sending again after NAK.
bool exchange_frame(int connection, reader& in, std::uint8_t* frame, std::size_t frame_length)
{
    for (;;) {
        if (!bench::send_all(connection, frame, frame_length))
            return failed("the client went away");
        int answer = bench::await(in, bench::ACK, bench::NAK);
        if (answer == bench::ACK)
            return true;
        if (answer != bench::NAK)
            return failed(answer == bench::CAN ? "the client cancelled" : "the client went away");
    }
}

// A whole file in memory, read ahead so that the host never waits for it.
bool map_file(const std::string& file, const std::uint8_t** data, std::size_t* size)
{
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat facts {};
    if (fd < 0 || ::fstat(fd, &facts) != 0)
        return failed("cannot open the file");
    *size = static_cast<std::size_t>(facts.st_size);
    *data = nullptr;
    if (*size > 0) {
        void* mapped = ::mmap(nullptr, *size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        if (mapped == MAP_FAILED)
            return failed("cannot map the file");
        *data = static_cast<const std::uint8_t*>(mapped);
    }
    ::close(fd);
    return true;
}

bool serve_send_file(int connection, const std::string& file, const std::string& as, std::size_t frame_size)
{
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
    if (!map_file(file, &data, &size))
        return false;

    reader in(connection);
    std::uint8_t frame[bench::FRAME_PAYLOAD_MAX + 4];
    const std::uint8_t command[2] = {bench::LEADIN, bench::CMD_RECEIVE};
    if (!bench::send_all(connection, command, 2))
        return failed("the client went away");
    int ready = bench::await(in, bench::ENQ, bench::ENQ);
    if (ready != bench::ENQ)
        return failed("no ENQ from the client");
    std::memcpy(frame + 3, as.data(), as.size());
    if (!exchange_frame(connection, in, frame, bench::finish_frame(frame, bench::SOH, as.size())))
        return false;
    for (std::size_t at = 0; at < size; at += frame_size) {
        std::size_t part = std::min(frame_size, size - at);
        std::memcpy(frame + 3, data + at, part);
        if (!exchange_frame(connection, in, frame, bench::finish_frame(frame, bench::STX, part)))
            return false;
    }
    int length = std::snprintf(reinterpret_cast<char*>(frame + 3), bench::FRAME_PAYLOAD_MAX, "%zu", size);
    return exchange_frame(connection, in, frame, bench::finish_frame(frame, bench::ETX, static_cast<std::size_t>(length)));
}

bool serve_recv_file(int connection, const std::string& as, unsigned long long expected, const std::string& expect)
{
    const std::uint8_t* wanted = nullptr;
    std::size_t wanted_size = 0;
    if (!expect.empty() && !map_file(expect, &wanted, &wanted_size))
        return false;
    reader in(connection);
    std::uint8_t frame[bench::FRAME_PAYLOAD_MAX + 4];
    std::memcpy(frame + 3, as.data(), as.size());
    std::size_t header_length = bench::finish_frame(frame, bench::SOH, as.size());
    const std::uint8_t opening[3] = {bench::LEADIN, bench::CMD_SEND, bench::ENQ};
    if (!bench::send_all(connection, opening, 3) || !exchange_frame(connection, in, frame, header_length))
        return false;
    unsigned long long received = 0;
    std::uint8_t payload[bench::FRAME_PAYLOAD_MAX + 1];
    for (;;) {
        int type = bench::await(in, bench::STX, bench::ETX);
        if (type != bench::STX && type != bench::ETX)
            return failed(type == bench::CAN ? "the client cancelled" : "the client went away");
        bool good = false;
        long length = bench::read_frame(in, payload, &good);
        if (length < 0)
            return failed("the client went away inside a frame");
        if (!good) {
            if (!bench::send_byte(connection, bench::NAK))
                return failed("the client went away");
            continue;
        }
        if (type == bench::ETX) {
            payload[length] = 0;
            bool sizes_agree = received == expected && std::to_string(received) == reinterpret_cast<char*>(payload);
            bench::send_byte(connection, sizes_agree ? bench::ACK : bench::CAN);
            return sizes_agree || failed("the sizes do not agree");
        }
        auto part = static_cast<std::size_t>(length);
        if (!expect.empty() &&
            (received + part > wanted_size || std::memcmp(wanted + received, payload, part) != 0))
            return bench::send_byte(connection, bench::CAN), failed("the data differ from the file expected");
        received += static_cast<unsigned long long>(length);
        if (!bench::send_byte(connection, bench::ACK))
            return failed("the client went away");
    }
}

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Runs the --mark command with `when` as its $1; false when it failed.
bool run_mark(const std::string& mark, const char* when)
{
    if (mark.empty())
        return true;
    pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/sh", "sh", "-c", mark.c_str(), "sh", when, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return failed("the --mark command failed");
    return true;
}

bool serve_keys(int connection, int master, unsigned long long count, const std::string& mark)
{
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    for (unsigned long long i = 0; i < count + KEY_WARM_UP; ++i) {
        if (i == KEY_WARM_UP && !run_mark(mark, "start"))
            return false;
        auto key = static_cast<std::uint8_t>('a' + i % 26);
        auto typed = clock_type::now();
        if (::write(master, &key, 1) != 1)
            return failed("cannot type into the terminal");
        std::uint8_t arrived = 0;
        if (!wait_readable(connection, ANSWER_WAIT_MS) || ::recv(connection, &arrived, 1, 0) != 1)
            return failed("a key did not arrive");
        double latency = seconds_since(typed);
        if (arrived != key)
            return failed("another byte arrived than the key typed");
        if (i >= KEY_WARM_UP)
            latencies.push_back(latency * 1e6);
    }
    if (!run_mark(mark, "end"))
        return false;
    std::sort(latencies.begin(), latencies.end());
    auto at = [&](double share) { return latencies[static_cast<std::size_t>(share * (latencies.size() - 1))]; };
    std::printf("keys=%zu median_us=%.1f p10_us=%.1f p90_us=%.1f p99_us=%.1f\n", latencies.size(), at(0.5), at(0.1),
                at(0.9), at(0.99));
    return true;
}

// CPU time (ns) and context switches of every thread of a process.
struct usage {
    unsigned long long cpu_ns = 0;
    unsigned long long voluntary = 0;
    unsigned long long involuntary = 0;
};

unsigned long long field_after(const std::string& text, const std::string& label)
{
    std::size_t at = text.find(label);
    return at == std::string::npos ? 0 : std::strtoull(text.c_str() + at + label.size(), nullptr, 10);
}

usage usage_of(pid_t process)
{
    usage total;
    std::string tasks = "/proc/" + std::to_string(process) + "/task";
    DIR* folder = ::opendir(tasks.c_str());
    if (folder == nullptr)
        return total;
    while (dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string base = tasks + "/" + entry->d_name;
        std::ifstream schedule(base + "/schedstat");
        unsigned long long on_cpu = 0;
        schedule >> on_cpu;
        total.cpu_ns += on_cpu;
        std::ifstream status_file(base + "/status");
        std::stringstream status;
        status << status_file.rdbuf();
        total.voluntary += field_after(status.str(), "\nvoluntary_ctxt_switches:");
        total.involuntary += field_after(status.str(), "\nnonvoluntary_ctxt_switches:");
    }
    ::closedir(folder);
    return total;
}

bool serve_idle(pid_t client, unsigned long long seconds)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up is over
    usage before = usage_of(client);
    auto start = clock_type::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    usage after = usage_of(client);
    double span = seconds_since(start);
    double cpu = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9;
    double wakeups = static_cast<double>(after.voluntary - before.voluntary);
    std::printf("seconds=%.2f cpu_percent=%.4f wakeups_per_second=%.2f involuntary=%llu\n", span, 100.0 * cpu / span,
                wakeups / span, after.involuntary - before.involuntary);
    return true;
}

int run_pair(const options& given)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return failed("no socket pair"), 1;
    pid_t children[2];
    for (int side = 0; side < 2; ++side) {
        children[side] = ::fork();
        if (children[side] == 0) {
            ::setsid();
            ::dup2(ends[side], 0);
            ::dup2(ends[side], 1);
            enter_folder(given.dir);
            exec_command(side == 0 ? given.command : given.second_command);
        }
    }
    ::close(ends[0]);
    ::close(ends[1]);
    int first = wait_for_client(children[0], 600000);
    int second = wait_for_client(children[1], CLIENT_END_WAIT_MS);
    return first == 0 && second == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    options given = parse(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    if (given.mode == "pair")
        return run_pair(given);

    auto argument = [&](std::size_t index) -> const std::string& {
        if (index >= given.arguments.size())
            usage_error("an argument is missing");
        return given.arguments[index];
    };
    auto numeric = [&](std::size_t index) {
        std::optional<unsigned long long> value = number_of(argument(index));
        if (!value)
            usage_error("a count is not a number");
        return *value;
    };
    if (given.mode == "keys" && !given.pty)
        usage_error("keys needs --pty");
    if (!given.mark.empty() && given.mode != "keys")
        usage_error("--mark needs keys");
    if (given.typing_us != 0 && (given.mode != "stream" || !given.pty))
        usage_error("--typing needs stream and --pty");
    if (given.mode != "stream" && given.mode != "send-file" && given.mode != "recv-file" && given.mode != "keys" &&
        given.mode != "idle")
        usage_error("unknown mode");
    if (given.name.empty())
        usage_error("no pipe name");

    // One instance: a second client is refused while the first is served.
    std::optional<tarvik_host::pipe_server> server;
    try {
        if (given.samba.empty())
            server.emplace(given.name, 1);
        else
            server.emplace(given.name, 1, given.samba);
    } catch (const std::exception& error) {
        return failed(error.what()), 1;
    }

    int master = -1;
    int slave_held = -1;
    std::string slave_path;
    if (given.pty && !open_terminal(&master, &slave_path, &slave_held))
        return 1;
    pid_t client = start_client(given, slave_path);
    if (client < 0)
        return failed("cannot start the client"), 1;

    // The terminal's output is read as fast as it comes, until every
    // holder of the slave side has gone.
    std::atomic<unsigned long long> drained{0};
    std::thread drain;
    if (master >= 0) {
        drain = std::thread([&] {
            static std::uint8_t chunk[64 * 1024];
            for (;;) {
                ssize_t got = ::read(master, chunk, sizeof chunk);
                if (got > 0)
                    drained += static_cast<unsigned long long>(got);
                else if (got == 0 || errno != EINTR)
                    return;
            }
        });
    }

    std::optional<tarvik_host::host_session> session = accept_client(*server, client);
    if (slave_held >= 0)
        ::close(slave_held);  // the client holds it now, or has ended
    server->stop();
    bool done = false;
    int connection = session ? session->descriptor() : -1;
    if (connection >= 0)  // the session makes it non-blocking; the jobs here block
        ::fcntl(connection, F_SETFL, ::fcntl(connection, F_GETFL) & ~O_NONBLOCK);
    if (connection >= 0) {
        if (given.mode == "stream" && given.typing_us != 0)
            done = serve_stream_while_typing(connection, master, numeric(0), given.typing_us);
        else if (given.mode == "stream")
            done = serve_stream(connection, numeric(0));
        else if (given.mode == "send-file")
            done = serve_send_file(connection, argument(0), argument(1), static_cast<std::size_t>(numeric(2)));
        else if (given.mode == "recv-file")
            done = serve_recv_file(connection, argument(0), numeric(1), given.expect);
        else if (given.mode == "keys")
            done = serve_keys(connection, master, numeric(0), given.mark);
        else
            done = serve_idle(client, numeric(0));
        // Through smbd the close waits until smbd has read every byte
        // (host_session::drain_before_close): smbd drops what reaches it
        // together with the end of the stream.
        if (!server->through_samba())
            ::shutdown(connection, SHUT_RDWR);
        session->close();
    }
    int status = wait_for_client(client, connection >= 0 ? CLIENT_END_WAIT_MS : 0);
    if (drain.joinable())
        drain.join();
    if (master >= 0)
        ::close(master);
    if (done && status != 0)
        std::fprintf(stderr, "tarvik-bench-host: the client ended with status %d\n", status);
    return done && status == 0 ? 0 : 1;
}
