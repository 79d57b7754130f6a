#include "transfer_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

namespace {

std::string original_directory()
{
    static const std::string directory = std::filesystem::current_path().string();
    return directory;
}

}  // namespace

void transfer_test::SetUp()
{
    original_directory();
    char folder[] = "/tmp/tarvik-transfer-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    folder_ = folder;
    ::setenv("TMPDIR", folder_.c_str(), 1);
    std::filesystem::current_path(folder_);
    pipe_name_ = "transfer";

    ASSERT_TRUE(console_.start(folder_ + "/.console"));
}

void transfer_test::TearDown()
{
    console_.stop();
    // The failure messages went to the captured file, among the console text.
    if (HasFailure())
        std::cout << console_.all() << std::endl;
    std::filesystem::current_path(original_directory());
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void transfer_test::run(const std::function<void(tarvik_host::host_session&)>& host_side,
                        const std::function<void(HFILE pipe)>& client_side)
{
    tarvik_host::pipe_server server(pipe_name_);
    std::promise<bool> served;
    std::thread host([&] {
        std::optional<tarvik_host::host_session> session = server.accept(std::chrono::seconds(20));
        if (session)
            host_side(*session);
        served.set_value(session.has_value());
    });
    HFILE pipe = 0;
    USHORT action = 0;
    std::string name = "\\\\.\\PIPE\\" + pipe_name_;
    USHORT result = DosOpen(name.c_str(), &pipe, &action, 0, 0, OPEN_IF_EXISTS,
                            OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
    if (result == NO_ERROR)
        client_side(pipe);
    else
        ADD_FAILURE() << "pipe open gave " << result;
    host.join();
    EXPECT_TRUE(served.get_future().get()) << "the client never connected";
    // Each test opens one pipe; the layer keeps the handle until the end.
}

void transfer_test::write_file(const std::string& name, const std::string& bytes)
{
    std::filesystem::path path = std::filesystem::path(folder_) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<std::string> transfer_test::read_file(const std::string& name)
{
    std::ifstream in(std::filesystem::path(folder_) / name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}
