// nettle is loaded only when an SMB pipe opens: the real programs on a
// local pipe map none of it, over SMB they map it and no libssh; an open
// whose nettle cannot be loaded gives 53 and says why. This process itself
// loads nettle only in children.
#include "smb_client_support.h"
#include "smb_server.h"

#include "console_capture.h"
#include "files.h"
#include "open_pipe.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "wait_limit.h"

#include "host/host_session.h"
#include "host/pipe_server.h"

#include "platform/os2_calls.h"
#include "platform/posix/nettle_loader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using smb_tests::smb_server;
using test_support::wait_limit;

// Whether the process maps a library whose file name holds `part`.
bool maps(pid_t pid, const std::string& part)
{
    std::ifstream listing("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(listing, line)) {
        std::size_t slash = line.rfind('/');
        if (slash != std::string::npos && line.find(part, slash) != std::string::npos)
            return true;
    }
    return false;
}

struct mapped {
    bool connected = false;
    bool nettle = true;
    bool ssh = true;
};

// Runs `binary` on `argument` until `greeting` shows, and looks at what it
// maps then.
mapped run_and_look(const char* binary, const std::string& argument, const std::string& greeting,
                    const std::map<std::string, std::string>& environment, const std::string& folder)
{
    test_support::program_options options;
    options.arguments = {argument};
    options.environment = environment;
    options.working_directory = folder;
    test_support::program_run client(binary, options);
    mapped seen;
    seen.connected = client.wait_for_output(greeting, wait_limit);
    seen.nettle = maps(client.pid(), "libnettle");
    seen.ssh = maps(client.pid(), "libssh");
    client.send_signal(SIGTERM);
    client.wait_exit(wait_limit);
    return seen;
}

// The host greets and waits for the end.
std::thread greet(tarvik_host::pipe_server& pipe, const std::string& greeting)
{
    return std::thread([&pipe, greeting] {
        auto session = pipe.accept(wait_limit);
        if (!session)
            return;
        session->write(greeting);
        session->read_to_end(wait_limit);
    });
}

TEST(lazy_nettle, a_program_on_a_local_pipe_maps_no_nettle_and_one_over_smb_no_libssh)
{
    for (const char* binary : {TARVIK_BINARY, TARVIK2_BINARY}) {
        SCOPED_TRACE(binary);
        test_support::scratch_folder folder;
        const std::string name = test_support::unique_pipe_name();
        tarvik_host::pipe_server pipe(name);
        std::thread host = greet(pipe, "local " + name);
        mapped seen = run_and_look(binary, "\\\\.\\PIPE\\" + name, "local " + name,
                                   {{"TMPDIR", folder.path().string()}}, folder.path().string());
        pipe.stop();
        host.join();
        EXPECT_TRUE(seen.connected);
        EXPECT_FALSE(seen.nettle);
        EXPECT_FALSE(seen.ssh);
    }
    if (std::string why = smb_tests::smbd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    test_support::scratch_folder folder;
    smb_server server;
    server.start();
    smb_tests::write_client_setup(folder / "config", server);
    for (const char* binary : {TARVIK_BINARY, TARVIK2_BINARY}) {
        SCOPED_TRACE(binary);
        const std::string name = test_support::unique_pipe_name();
        tarvik_host::pipe_server pipe(name, 1, server.ncalrpc_dir());
        std::thread host = greet(pipe, "over SMB");
        mapped seen = run_and_look(binary, smb_tests::smb_pipe_argument(server, name), "over SMB",
                                   {{"XDG_CONFIG_HOME", folder / "config"}}, folder.path().string());
        pipe.stop();
        host.join();
        EXPECT_TRUE(seen.connected);
        EXPECT_TRUE(seen.nettle);
        EXPECT_FALSE(seen.ssh);
    }
}

struct child_open {
    bool nettle_before = true;
    USHORT result = 0xFFFF;
    bool nettle_after = false;
    std::string told;
};

// Opens `argument` in a child that loads nettle from `library` first.
child_open open_in_child(const char* library, const std::string& argument, const std::string& told_path)
{
    child_open seen;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return seen;
    pid_t child = ::fork();
    if (child == 0) {
        test_support::console_capture console;
        console.start(told_path);
        bool facts[2] = {maps(::getpid(), "libnettle"), false};
        nettle_load(library);
        HFILE handle = 0;
        USHORT result = test_support::open_pipe(argument, &handle);
        facts[1] = maps(::getpid(), "libnettle");
        console.stop();
        ssize_t written = ::write(report[1], facts, sizeof facts);
        written += ::write(report[1], &result, sizeof result);
        ::_exit(written == sizeof facts + sizeof result ? 0 : 1);
    }
    ::close(report[1]);
    bool facts[2] = {};
    if (child > 0 && ::read(report[0], facts, sizeof facts) == sizeof facts &&
        ::read(report[0], &seen.result, sizeof seen.result) == sizeof seen.result) {
        seen.nettle_before = facts[0];
        seen.nettle_after = facts[1];
    }
    ::close(report[0]);
    if (child > 0)
        ::waitpid(child, nullptr, 0);
    seen.told = test_support::read_file(told_path);
    return seen;
}

TEST(lazy_nettle, the_first_smb_open_loads_nettle_and_without_it_the_server_reads_as_unreachable)
{
    if (std::string why = smb_tests::smbd_unavailable(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_FALSE(maps(::getpid(), "libnettle"));
    test_support::scratch_folder folder;
    smb_server server;
    server.start();
    smb_tests::write_client_setup(folder / "config", server);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    const std::string name = test_support::unique_pipe_name();
    const std::string argument = smb_tests::smb_pipe_argument(server, name);
    tarvik_host::pipe_server pipe(name, 1, server.ncalrpc_dir());

    child_open missing = open_in_child("libtarvik-absent-nettle.so.8", argument, folder / "missing");
    EXPECT_FALSE(missing.nettle_before);
    EXPECT_EQ(missing.result, ERROR_BAD_NETPATH);
    EXPECT_FALSE(missing.nettle_after);
    EXPECT_EQ(missing.told.rfind("SMB pipes need nettle (Debian package libnettle8), which could not be loaded: ", 0), 0u)
        << missing.told;
    EXPECT_NE(missing.told.find("libtarvik-absent-nettle.so.8"), std::string::npos) << missing.told;
    EXPECT_FALSE(pipe.accept(0ms).has_value());

    // smbd answers the CREATE once the host has taken the connection.
    std::optional<tarvik_host::host_session> host;
    std::thread accepting([&] { host = pipe.accept(wait_limit); });
    child_open loaded = open_in_child(NETTLE_LIBRARY, argument, folder / "loaded");
    accepting.join();
    EXPECT_FALSE(loaded.nettle_before);
    EXPECT_EQ(loaded.result, NO_ERROR) << loaded.told;
    EXPECT_TRUE(loaded.nettle_after);
    EXPECT_TRUE(host.has_value());
}

}  // namespace
