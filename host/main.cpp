// tarvik-host: the reference host. A demo for people, and single-client
// modes for tests and benchmarks.
#include "host/command_pty.h"
#include "host/demo.h"
#include "host/instance_limit.h"
#include "host/pipe_path.h"
#include "host/pipe_server.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/serve.h"
#include "host/stored_file.h"
#include "host/stream_pattern.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

using namespace tarvik_host;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const char* const help_text =
    "Usage: tarvik-host MODE NAME [ARGUMENTS] [OPTIONS]\n"
    "       tarvik-host serve NAME [OPTIONS] -- COMMAND [ARGUMENTS]\n"
    "\n"
    "Serves the local pipe \\\\.\\PIPE\\NAME, a Unix socket at $TMPDIR/CoreFxPipe_NAME\n"
    "(/tmp when TMPDIR is unset). NAME may also be given whole: \\\\.\\PIPE\\NAME or //./pipe/NAME.\n"
    "\n"
    "Modes:\n"
    "  demo NAME                          menu for people: a page of text, download of DEMO.TXT,\n"
    "                                     upload of a file, key echo; serves clients until stopped\n"
    "  send-file NAME FILE                sends FILE to the first client, then closes\n"
    "  recv-file NAME CLIENTFILE OUTFILE  fetches CLIENTFILE from the first client into OUTFILE\n"
    "                                     (whatever arrived, even when incomplete), then closes\n"
    "  stream NAME BYTES                  writes BYTES bytes of a fixed text pattern to the first\n"
    "                                     client (lines of 78 letters and digits, CR LF), then closes\n"
    "  keys NAME COUNT                    asks the first client for COUNT keys (0xFF 0x01 each),\n"
    "                                     prints each key's value in hex on a line, then closes\n"
    "  serve NAME -- COMMAND...           runs COMMAND for each client on a terminal of its own and\n"
    "                                     relays it; the command asks for transfers by writing\n"
    "                                     'push FILE [NAME]' or 'pull NAME FILE' lines to the\n"
    "                                     descriptor in $TARVIK_REQUEST_FD and reads 'ok BYTES' or\n"
    "                                     'error REASON' back; serves clients until stopped\n"
    "\n"
    "Options:\n"
    "  --instances N    demo, serve: clients served at once (default 1); more are refused as busy.\n"
    "                   Up to what the system gives: open files (8 a client), pseudo-terminals,\n"
    "                   processes (see the manual)\n"
    "  --dir DIR        demo: folder for uploads (default: a new folder in $TMPDIR or /tmp)\n"
    "  --as NAME        send-file: file name sent to the client (default: FILE's last component)\n"
    "  --frame-size N   send-file: data bytes per frame, 1 to 1023 (default 256)\n"
    "  --wait SECONDS   how long to wait for the first client (default 60; 0: no limit);\n"
    "                   demo and serve wait without limit\n"
    "  --timeout SECONDS  wait for each answer from a client (default 20; demo keys: 600)\n"
    "  --keys ask|flow  serve: ask for a key whenever the command's output pauses, for the\n"
    "                   single-task client (ask, the default), or only take keys as they come\n"
    "  --size COLSxROWS serve: the size of the command's terminal (default 80x24)\n"
    "  --term NAME      serve: the command's TERM (default xterm-256color; ansi for programs that\n"
    "                   draw with code-page bytes)\n"
    "  --cursor-keys ansi|bytes  serve: the clients' cursor and editing keys reach the command as\n"
    "                   a terminal's key sequences (ansi, the default: Ctrl-A, Ctrl-D and the other\n"
    "                   bytes of those keys then do the same) or as the control bytes they are\n"
    "  --max-pull BYTES serve: a pull that brings more is cancelled (default 1G; K, M, G allowed)\n"
    "  --samba DIR      serve the pipe through Samba instead, as \\\\THISHOST\\PIPE\\NAME, at the socket\n"
    "                   DIR/np/NAME (NAME in lower case); DIR is smbd's ncalrpc dir (testparm -s\n"
    "                   --parameter-name='ncalrpc dir'), or one whose socket root links there\n"
    "  --help           this text\n"
    "\n"
    "Exit status: 0 done (transfer acknowledged, all bytes written, all keys read), 1 not done,\n"
    "2 wrong command line, 3 no client came or the pipe could not be served.\n"
    "SIGINT and SIGTERM end the host at once, removing the socket file, with status 0.\n";

struct command_line {
    std::string mode;
    std::string name;
    std::vector<std::string> arguments;
    int instances = 1;
    std::string folder;
    std::string send_as;
    size_t frame_size = 256;
    std::optional<long> wait_seconds;
    std::optional<long> timeout_seconds;
    bool ask_for_keys = true;
    std::string term = default_term;
    unsigned short columns = 80;
    unsigned short rows = 24;
    cursor_keys keys = cursor_keys::ansi;
    uint64_t max_pull = default_max_pull;
    std::vector<std::string> command;  // serve: what follows --
    std::string samba_folder;          // --samba: smbd's ncalrpc dir
};

std::mutex log_lock;

void log_line(const std::string& text)
{
    std::lock_guard guard(log_lock);
    std::cout << "tarvik-host: " << text << std::endl;
}

bool parse_number(const std::string& text, long& value, long low, long high)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

// "COLSxROWS", each from 1 to 9999.
bool parse_size(const std::string& text, unsigned short& columns, unsigned short& rows)
{
    size_t cross = text.find('x');
    long across = 0, down = 0;
    if (cross == std::string::npos || !parse_number(text.substr(0, cross), across, 1, 9999) ||
        !parse_number(text.substr(cross + 1), down, 1, 9999))
        return false;
    columns = static_cast<unsigned short>(across);
    rows = static_cast<unsigned short>(down);
    return true;
}

// A count of bytes, with K, M or G for 1024, 1024^2 or 1024^3 of them.
bool parse_bytes(const std::string& text, uint64_t& bytes)
{
    std::string digits = text;
    uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K': case 'k': unit = uint64_t(1) << 10; break;
        case 'M': case 'm': unit = uint64_t(1) << 20; break;
        case 'G': case 'g': unit = uint64_t(1) << 30; break;
        }
        if (unit != 1)
            digits.pop_back();
    }
    uint64_t count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || count == 0 || count > (uint64_t(1) << 50) / unit)
        return false;
    bytes = count * unit;
    return true;
}

// Fills `line`; false (with a message on standard error) when it is wrong.
bool parse(int argc, char** argv, command_line& line)
{
    std::vector<std::string> words;
    bool has_command = false;
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            line.command.assign(argv + i + 1, argv + argc);
            has_command = true;
            break;
        }
        auto value = [&](long& number, long low, long high) {
            if (i + 1 >= argc || !parse_number(argv[i + 1], number, low, high)) {
                std::cerr << "tarvik-host: " << word << " needs a number from " << low << " to " << high << "\n";
                return false;
            }
            ++i;
            return true;
        };
        auto text = [&](std::string& into) {
            if (i + 1 >= argc) {
                std::cerr << "tarvik-host: " << word << " needs a value\n";
                return false;
            }
            into = argv[++i];
            return true;
        };
        long number = 0;
        if (word == "--instances") {
            if (!value(number, 1, 100000))
                return false;
            line.instances = static_cast<int>(number);
        } else if (word == "--frame-size") {
            if (!value(number, 1, 1023))
                return false;
            line.frame_size = static_cast<size_t>(number);
        } else if (word == "--wait") {
            if (!value(number, 0, 1000000))
                return false;
            line.wait_seconds = number;
        } else if (word == "--timeout") {
            if (!value(number, 1, 1000000))
                return false;
            line.timeout_seconds = number;
        } else if (word == "--dir") {
            if (!text(line.folder))
                return false;
        } else if (word == "--keys") {
            std::string how;
            if (!text(how))
                return false;
            if (how != "ask" && how != "flow") {
                std::cerr << "tarvik-host: --keys takes ask or flow\n";
                return false;
            }
            line.ask_for_keys = how == "ask";
        } else if (word == "--size") {
            std::string size;
            if (!text(size))
                return false;
            if (!parse_size(size, line.columns, line.rows)) {
                std::cerr << "tarvik-host: --size takes COLSxROWS, each from 1 to 9999, such as 132x43\n";
                return false;
            }
        } else if (word == "--term") {
            if (!text(line.term))
                return false;
            if (line.term.empty() || line.term.find_first_of("=/ ") != std::string::npos) {
                std::cerr << "tarvik-host: --term takes a terminal type, such as xterm-256color or ansi\n";
                return false;
            }
        } else if (word == "--cursor-keys") {
            std::string how;
            if (!text(how))
                return false;
            if (how != "ansi" && how != "bytes") {
                std::cerr << "tarvik-host: --cursor-keys takes ansi or bytes\n";
                return false;
            }
            line.keys = how == "ansi" ? cursor_keys::ansi : cursor_keys::bytes;
        } else if (word == "--max-pull") {
            std::string bytes;
            if (!text(bytes))
                return false;
            if (!parse_bytes(bytes, line.max_pull)) {
                std::cerr << "tarvik-host: --max-pull takes a number of bytes, such as 500000 or 64M\n";
                return false;
            }
        } else if (word == "--as") {
            if (!text(line.send_as))
                return false;
        } else if (word == "--samba") {
            if (!text(line.samba_folder))
                return false;
            if (line.samba_folder.empty()) {
                std::cerr << "tarvik-host: --samba needs smbd's ncalrpc dir\n";
                return false;
            }
        } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            std::cerr << "tarvik-host: unknown option " << word << "\n";
            return false;
        } else {
            words.push_back(word);
        }
    }
    if (words.size() < 2) {
        std::cerr << help_text;
        return false;
    }
    line.mode = words[0];
    line.name = pipe_name_from_argument(words[1]);
    if (line.name.empty()) {
        std::cerr << "tarvik-host: not a local pipe name: " << words[1] << "\n";
        return false;
    }
    line.arguments.assign(words.begin() + 2, words.end());
    size_t wanted = line.mode == "demo" || line.mode == "serve" ? 0 : line.mode == "recv-file" ? 2 : 1;
    if (line.mode != "demo" && line.mode != "send-file" && line.mode != "recv-file" && line.mode != "stream" &&
        line.mode != "keys" && line.mode != "serve") {
        std::cerr << "tarvik-host: unknown mode " << line.mode << " (see --help)\n";
        return false;
    }
    if (line.arguments.size() != wanted) {
        std::cerr << "tarvik-host: " << line.mode << " takes " << wanted << " argument(s) after NAME (see --help)\n";
        return false;
    }
    if (line.mode == "serve" && line.command.empty()) {
        std::cerr << "tarvik-host: serve needs -- and a command after NAME (see --help)\n";
        return false;
    }
    if (line.mode != "serve" && has_command) {
        std::cerr << "tarvik-host: only serve takes a command after --\n";
        return false;
    }
    if (!line.samba_folder.empty()) {
        if (const char* problem = samba_name_problem(line.name)) {
            std::cerr << "tarvik-host: smbd hands over no pipe of " << problem << ": " << line.name << "\n";
            return false;
        }
    }
    if (line.mode == "serve" && !find_program(line.command[0])) {
        std::cerr << "tarvik-host: no such program: " << line.command[0] << "\n";
        return false;
    }
    return true;
}

// The server the signal thread stops before the process ends.
std::mutex server_lock;
pipe_server* current_server = nullptr;

void set_current_server(pipe_server* server)
{
    std::lock_guard guard(server_lock);
    current_server = server;
}

// Waits for SIGINT or SIGTERM (blocked in every thread), then removes the
// socket file and ends the process.
void start_signal_thread()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::thread([stops] {
        int number = 0;
        sigwait(&stops, &number);
        server_lock.lock();  // held until the end: the server cannot go away meanwhile
        if (current_server)
            current_server->stop();
        remove_unfinished_files();
        std::cout.flush();
        std::fflush(nullptr);
        ::_exit(0);
    }).detach();
}

milliseconds answer_timeout(const command_line& line, long fallback)
{
    return seconds(line.timeout_seconds.value_or(fallback));
}

// The first client of a single-client mode.
std::optional<host_session> first_client(pipe_server& server, const command_line& line)
{
    long wait = line.wait_seconds.value_or(60);
    auto session = server.accept(wait == 0 ? milliseconds(std::chrono::hours(24 * 365)) : milliseconds(seconds(wait)));
    if (!session)
        log_line("no client came");
    else
        log_line("client connected");
    return session;
}

// Serves clients until the process is stopped, each in a thread of its own
// that ends with its client. Nothing here wakes up but for a client.
[[noreturn]] void serve_each_client(pipe_server& server, const std::function<void(host_session&)>& serve_one)
{
    for (;;) {
        auto session = server.accept(std::chrono::hours(24 * 365));
        if (!session)
            continue;
        log_line("client connected");
        auto shared = std::make_shared<host_session>(std::move(*session));
        try {
            std::thread([shared, &serve_one] {
                shared->set_recording(false);
                serve_one(*shared);
                shared->close();
                log_line("client disconnected");
            }).detach();
        } catch (const std::system_error& error) {
            log_line(std::string("cannot serve the client: ") + error.what());
        }
    }
}

int run_demo(pipe_server& server, const command_line& line)
{
    demo_settings settings;
    settings.key_timeout = answer_timeout(line, 600);
    settings.answer_timeout = answer_timeout(line, 20);
    if (!line.folder.empty()) {
        settings.upload_folder = line.folder;
    } else {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/tarvik-host-uploads-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            log_line("cannot make an upload folder in " + pattern);
            return 3;
        }
        settings.upload_folder = buffer.data();
    }
    log_line("uploads go to " + settings.upload_folder.string());
    serve_each_client(server, [&settings](host_session& session) { serve_demo(session, settings, log_line); });
}

// The soft limit of open files the host was started with, which the
// commands it runs get back.
unsigned long open_files_before = 0;

int run_serve(pipe_server& server, const command_line& line)
{
    serve_settings settings;
    settings.command = line.command;
    settings.pipe_name = line.name;
    settings.ask_for_keys = line.ask_for_keys;
    settings.answer_timeout = answer_timeout(line, 20);
    settings.term = line.term;
    settings.columns = line.columns;
    settings.rows = line.rows;
    settings.keys = line.keys;
    settings.max_pull = line.max_pull;
    settings.open_files = open_files_before;
    serve_each_client(server, [&settings](host_session& session) { serve_command(session, settings, log_line); });
}

int run_send_file(pipe_server& server, const command_line& line)
{
    const std::string& file = line.arguments[0];
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        log_line("cannot read " + file);
        return 1;
    }
    push_options options;
    options.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    options.name = !line.send_as.empty() ? line.send_as : std::filesystem::path(file).filename().string();
    options.frame_size = line.frame_size;
    options.answer_timeout = answer_timeout(line, 20);
    auto session = first_client(server, line);
    if (!session)
        return 3;
    session->set_recording(false);
    transfer_report report = push_file(*session, options);
    session->close();
    log_line("send-file " + options.name + ": " + to_string(report.end) + " at " + to_string(report.at) + ", " +
             std::to_string(report.data_bytes) + " bytes acknowledged");
    return report.end == transfer_end::acked ? 0 : 1;
}

int run_recv_file(pipe_server& server, const command_line& line)
{
    pull_options options;
    options.name = line.arguments[0];
    options.answer_timeout = answer_timeout(line, 20);
    auto session = first_client(server, line);
    if (!session)
        return 3;
    session->set_recording(false);
    pull_report report = pull_file(*session, options);
    session->close();
    std::ofstream out(line.arguments[1], std::ios::binary);
    out.write(report.data.data(), static_cast<std::streamsize>(report.data.size()));
    out.close();
    log_line("recv-file " + options.name + ": " + to_string(report.end) + " at " + to_string(report.at) + ", " +
             std::to_string(report.data.size()) + " bytes received");
    if (!out) {
        log_line("cannot write " + line.arguments[1]);
        return 1;
    }
    return report.end == transfer_end::acked ? 0 : 1;
}

int run_stream(pipe_server& server, const command_line& line)
{
    long long total = 0;
    auto [end, error] = std::from_chars(line.arguments[0].data(), line.arguments[0].data() + line.arguments[0].size(), total);
    if (error != std::errc() || end != line.arguments[0].data() + line.arguments[0].size() || total < 0) {
        std::cerr << "tarvik-host: stream needs a byte count\n";
        return 2;
    }
    auto session = first_client(server, line);
    if (!session)
        return 3;
    session->set_recording(false);
    session->set_write_timeout(answer_timeout(line, 20));
    constexpr size_t chunk = 1 << 16;
    uint64_t sent = 0;
    // The pattern repeats every 62 lines, so one precomputed run serves all.
    const uint64_t period = 80 * 62;
    std::string run = stream_pattern(0, chunk + period);
    while (sent < static_cast<uint64_t>(total)) {
        size_t count = static_cast<size_t>(std::min<uint64_t>(chunk, static_cast<uint64_t>(total) - sent));
        if (!session->write(std::string_view(run).substr(static_cast<size_t>(sent % period), count)))
            break;
        sent += count;
    }
    session->close();
    log_line("stream: " + std::to_string(sent) + " of " + std::to_string(total) + " bytes written");
    return sent == static_cast<uint64_t>(total) ? 0 : 1;
}

int run_keys(pipe_server& server, const command_line& line)
{
    long count = 0;
    if (!parse_number(line.arguments[0], count, 0, 1000000)) {
        std::cerr << "tarvik-host: keys needs a count\n";
        return 2;
    }
    auto session = first_client(server, line);
    if (!session)
        return 3;
    long got = 0;
    for (; got < count; ++got) {
        byte_read key = session->request_key(answer_timeout(line, 20));
        if (!key.ok())
            break;
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02X", key.value);
        std::lock_guard guard(log_lock);
        std::cout << hex << std::endl;
    }
    session->close();
    log_line("keys: " + std::to_string(got) + " of " + std::to_string(count) + " read");
    return got == count ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h") {
            std::cout << help_text;
            return 0;
        }
    }
    command_line line;
    if (!parse(argc, argv, line))
        return 2;

    bool serves_many = line.mode == "demo" || line.mode == "serve";
    if (serves_many) {
        instance_limit limit = raise_limits_for_instances();
        open_files_before = limit.open_files_before;
        if (line.instances > limit.most) {
            std::cerr << "tarvik-host: --instances " << line.instances << " is more than the system gives: at most "
                      << limit.most << ", set by " << limit.reason << "\n";
            return 3;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    start_signal_thread();
    std::unique_ptr<pipe_server> server;
    int instances = serves_many ? line.instances : 1;
    try {
        if (line.samba_folder.empty()) {
            server = std::make_unique<pipe_server>(line.name, instances);
        } else {
            server = std::make_unique<pipe_server>(line.name, instances, line.samba_folder);
            server->set_notice(log_line);
        }
    } catch (const std::exception& error) {
        log_line(error.what());
        return 3;
    }
    set_current_server(server.get());
    if (server->through_samba())
        log_line("serving PIPE\\" + line.name + " through Samba at " + server->path());
    else
        log_line("serving \\\\.\\PIPE\\" + line.name + " at " + server->path());

    int status = 2;
    try {
        if (line.mode == "demo")
            status = run_demo(*server, line);
        else if (line.mode == "serve")
            status = run_serve(*server, line);
        else if (line.mode == "send-file")
            status = run_send_file(*server, line);
        else if (line.mode == "recv-file")
            status = run_recv_file(*server, line);
        else if (line.mode == "stream")
            status = run_stream(*server, line);
        else if (line.mode == "keys")
            status = run_keys(*server, line);
    } catch (const std::exception& error) {
        log_line(error.what());
        status = 3;
    }
    set_current_server(nullptr);
    server.reset();
    return status;
}
