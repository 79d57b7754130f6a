#include "transfer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "files.h"
#include "host/pipe_server.h"
#include "open_pipe.h"
#include "transfer.h"
#include "wait_limit.h"

namespace test_support {

namespace fs = std::filesystem;

namespace {

constexpr const char* PIPE_NAME = "transfer";
constexpr const char* CONSOLE_FILE = ".console";
// What a failing test shows of the console: its last part.
constexpr std::size_t SHOWN_MAX = 4000;

// The two command bytes that start a transfer are the relay's to read.
void take_command(HFILE pipe)
{
    UCHAR command[2] = {};
    USHORT count = 0;
    DosRead(pipe, &command[0], 1, &count);
    DosRead(pipe, &command[1], 1, &count);
}

}  // namespace

void transfer_fixture::SetUp()
{
    receive_rename_rule = rename_rule::last_component;
    fs::create_directory(work_);
    fs::current_path(work_);
    ASSERT_TRUE(console_.start(base_ + "/" + CONSOLE_FILE));
}

void transfer_fixture::TearDown()
{
    console_.stop();
    // The failure messages went to the captured file, among the console text.
    if (HasFailure()) {
        std::string text = console_.all();
        if (text.size() > SHOWN_MAX)
            text = "..." + text.substr(text.size() - SHOWN_MAX);
        std::cout << "console (last part):\n" << text << std::endl;
    }
}

void transfer_fixture::run(const host_side& host, const client_side& client)
{
    client_returned_.clear();
    close_wanted_.clear();
    pipe_closed_.clear();
    host_closed_ = false;
    tarvik_host::pipe_server server(PIPE_NAME);
    std::atomic<bool> connected{false};
    std::thread host_thread([&] {
        std::optional<tarvik_host::host_session> session = server.accept(wait_limit);
        if (session) {
            connected = true;
            host(*session);
            host_closed_ = true;
            session->close();
        }
        close_wanted_.set();
        if (session && !pipe_closed_.wait(wait_limit)) {
            std::fprintf(stderr, "FATAL: the client did not return after the host closed the connection\n");
            std::_Exit(3);
        }
    });
    HFILE pipe = 0;
    USHORT result = open_pipe(std::string("\\\\.\\PIPE\\") + PIPE_NAME, &pipe);
    if (result == NO_ERROR) {
        client(pipe);
        client_returned_.set();
        close_wanted_.wait(wait_limit);
        DosClose(pipe);
    } else {
        ADD_FAILURE() << "pipe open gave " << result;
    }
    pipe_closed_.set();
    host_thread.join();
    EXPECT_TRUE(connected.load()) << "the host never saw the client";
}

tarvik_host::transfer_report transfer_fixture::push(const tarvik_host::push_options& options)
{
    tarvik_host::transfer_report report;
    run([&](tarvik_host::host_session& session) { report = tarvik_host::push_file(session, options); },
        [&](HFILE pipe) {
            if (options.send_command)
                take_command(pipe);
            receive_file(pipe);
        });
    return report;
}

tarvik_host::pull_report transfer_fixture::pull(const tarvik_host::pull_options& options)
{
    tarvik_host::pull_report report;
    run([&](tarvik_host::host_session& session) { report = tarvik_host::pull_file(session, options); },
        [&](HFILE pipe) {
            if (options.send_command)
                take_command(pipe);
            send_file(pipe);
        });
    return report;
}

bool transfer_fixture::client_returned(std::chrono::milliseconds timeout)
{
    if (!client_returned_.wait(timeout))
        return false;
    close_wanted_.set();
    return pipe_closed_.wait(wait_limit);
}

std::set<std::string> transfer_fixture::work_entries() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> transfer_fixture::outside_entries() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_)) {
        std::string name = entry.path().filename().string();
        if (name != "work" && name != CONSOLE_FILE)
            names.insert(name);
    }
    return names;
}

void transfer_fixture::write_work_file(const std::string& name, const std::string& bytes) const
{
    fs::path path = fs::path(work_) / name;
    fs::create_directories(path.parent_path());
    test_support::write_file(path, bytes);
}

std::optional<std::string> transfer_fixture::read_work_file(const std::string& name) const
{
    return read_file_if_present(fs::path(work_) / name);
}

}  // namespace test_support
