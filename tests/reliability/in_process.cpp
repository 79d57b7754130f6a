#include "in_process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/pipe_server.h"

namespace reliability {

namespace fs = std::filesystem;

namespace {

const std::string& original_directory()
{
    static const std::string directory = fs::current_path().string();
    return directory;
}

constexpr const char* CONSOLE_FILE = ".console";

}  // namespace

void in_process::SetUp()
{
    original_directory();
    char folder[] = "/tmp/tvrel-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    base_ = folder;
    work_ = base_ + "/work";
    fs::create_directory(work_);
    ::setenv("TMPDIR", base_.c_str(), 1);
    fs::current_path(work_);
    pipe_name_ = "rel";

    ASSERT_TRUE(console_.start(base_ + "/" + CONSOLE_FILE));
}

void in_process::TearDown()
{
    console_.stop();
    if (HasFailure()) {
        std::string text = console_.all();
        constexpr size_t SHOWN_MAX = 4000;
        if (text.size() > SHOWN_MAX)
            text = "..." + text.substr(text.size() - SHOWN_MAX);
        std::cout << "console (last part):\n" << text << std::endl;
    }
    fs::current_path(original_directory());
    std::error_code ignored;
    fs::remove_all(base_, ignored);
}

void in_process::run(const host_side& host, const client_side& client)
{
    client_done_.clear();
    host_closed_ = false;
    tarvik_host::pipe_server server(pipe_name_);
    std::atomic<bool> connected{false};
    std::thread host_thread([&] {
        std::optional<tarvik_host::host_session> session = server.accept(wait_limit);
        if (!session)
            return;
        connected = true;
        host(*session);
        host_closed_ = true;
        session->close();
        if (!client_done_.wait(wait_limit)) {
            std::fprintf(stderr, "FATAL: the client did not return after the host closed the connection\n");
            std::_Exit(3);
        }
    });
    HFILE pipe = 0;
    USHORT action = 0;
    std::string name = "\\\\.\\PIPE\\" + pipe_name_;
    USHORT result = DosOpen(name.c_str(), &pipe, &action, 0, 0, OPEN_IF_EXISTS,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
    if (result == NO_ERROR) {
        client(pipe);
        DosClose(pipe);
    } else {
        ADD_FAILURE() << "pipe open gave " << result;
    }
    client_done_.set();
    host_thread.join();
    EXPECT_TRUE(connected.load()) << "the host never saw the client";
}

std::set<std::string> in_process::work_entries() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work_))
        names.insert(entry.path().filename().string());
    return names;
}

std::set<std::string> in_process::outside_entries() const
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(base_)) {
        std::string name = entry.path().filename().string();
        if (name != "work" && name != CONSOLE_FILE)
            names.insert(name);
    }
    return names;
}

void in_process::write_work_file(const std::string& name, const std::string& bytes) const
{
    std::ofstream(fs::path(work_) / name, std::ios::binary) << bytes;
}

std::optional<std::string> in_process::read_work_file(const std::string& name) const
{
    std::ifstream in(fs::path(work_) / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace reliability
