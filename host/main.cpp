// tarvik-host: the reference host. A demo for people, and single-client
// modes for tests and benchmarks.
#include "host/command_line.h"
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
#include <system_error>
#include <thread>
#include <vector>

using namespace tarvik_host;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

std::mutex log_lock;

void log_line(const std::string& text)
{
    std::lock_guard guard(log_lock);
    std::cout << "tarvik-host: " << text << std::endl;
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
    settings.ask_for_keys = line.keys == "ask";
    settings.answer_timeout = answer_timeout(line, 20);
    settings.term = line.term;
    settings.columns = line.size.columns;
    settings.rows = line.size.rows;
    settings.keys = line.cursor_keys == "ansi" ? cursor_keys::ansi : cursor_keys::bytes;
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
    options.frame_size = static_cast<size_t>(line.frame_size);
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

// The modes: each a row here (see host/command_line.h) and a run function
// above.
const mode_row modes[] = {
    {"demo", "", false, true, run_demo,
     "menu for people: a page of text, download of DEMO.TXT,\n"
     "upload of a file, key echo; serves clients until stopped"},
    {"send-file", "FILE", false, false, run_send_file, "sends FILE to the first client, then closes"},
    {"recv-file", "CLIENTFILE OUTFILE", false, false, run_recv_file,
     "fetches CLIENTFILE from the first client into OUTFILE\n"
     "(whatever arrived, even when incomplete), then closes"},
    {"stream", "BYTES", false, false, run_stream,
     "writes BYTES bytes of a fixed text pattern to the first\n"
     "client (lines of 78 letters and digits, CR LF), then closes"},
    {"keys", "COUNT", false, false, run_keys,
     "asks the first client for COUNT keys (0xFF 0x01 each),\n"
     "prints each key's value in hex on a line, then closes"},
    {"serve", "", true, true, run_serve,
     "runs COMMAND for each client on a terminal of its own and\n"
     "relays it; the command asks for transfers by writing\n"
     "'push FILE [NAME]' or 'pull NAME FILE' lines to the\n"
     "descriptor in $TARVIK_REQUEST_FD and reads 'ok BYTES' or\n"
     "'error REASON' back; serves clients until stopped"},
};

}  // namespace

int main(int argc, char** argv)
{
    switch (asked_to_tell(argc, argv)) {
    case told::help:
        std::cout << help_text(modes);
        return 0;
    case told::version:
        std::cout << "tarvik-host " << TARVIK_VERSION << "\n";  // the package's, from the build
        return 0;
    case told::nothing:
        break;
    }
    command_line line;
    const mode_row* mode = nullptr;
    if (!parse_command_line(argc, argv, modes, line, mode))
        return 2;

    if (mode->serves_many) {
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
    int instances = mode->serves_many ? static_cast<int>(line.instances) : 1;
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
        status = mode->run(*server, line);
    } catch (const std::exception& error) {
        log_line(error.what());
        status = 3;
    }
    set_current_server(nullptr);
    server.reset();
    return status;
}
