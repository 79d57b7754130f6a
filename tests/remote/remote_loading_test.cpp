// libssh is loaded the first time a remote pipe opens, never before: the real
// programs on a local pipe do not map it nor what it brings in, and when it
// cannot be loaded (nor nettle, which the host key check needs) a remote
// open fails as an unreachable server does. The open cases run in a child
// process each, as the first load of a process decides for all of it; the
// server is a real sshd on a loopback port.
#include "files.h"
#include "open_pipe.h"
#include "remote_support.h"
#include "scratch_folder.h"

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "host/transcript.h"
#include "platform/os2_calls.h"
#include "platform/posix/libssh_loader.h"
#include "platform/posix/nettle_loader.h"
#include "program_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using remote_tests::wait_limit;

std::atomic<unsigned> pipe_counter{0};

// What linking libssh maps into every process.
const char* const SSH_LIBRARIES[] = {"libssh.so", "libcrypto.so", "libgssapi_krb5.so"};

// The files mapped into a process, one per line of /proc/PID/maps.
std::vector<std::string> mapped_files(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> files;
    std::string line;
    while (std::getline(maps, line)) {
        std::size_t path = line.find('/');
        if (path != std::string::npos)
            files.push_back(line.substr(path));
    }
    return files;
}

// Those of them that come with libssh.
std::vector<std::string> ssh_libraries_in(const std::vector<std::string>& files)
{
    std::vector<std::string> found;
    for (const std::string& file : files) {
        for (const char* library : SSH_LIBRARIES) {
            if (file.find(library) != std::string::npos)
                found.push_back(file);
        }
    }
    return found;
}

bool maps_ssh(pid_t pid)
{
    return !ssh_libraries_in(mapped_files(pid)).empty();
}

// An environment variable set for one test and put back after it.
class scoped_variable {
public:
    scoped_variable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* before = std::getenv(name))
            before_ = before;
        ::setenv(name, value.c_str(), 1);
    }
    ~scoped_variable()
    {
        if (before_)
            ::setenv(name_, before_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    scoped_variable(const scoped_variable&) = delete;
    scoped_variable& operator=(const scoped_variable&) = delete;

private:
    const char* name_;
    std::optional<std::string> before_;
};

// ---- a local pipe ------------------------------------------------------------

TEST(lazy_libssh, a_program_connected_to_a_local_pipe_maps_no_libssh)
{
    for (const char* binary : {TARVIK_BINARY, TARVIK2_BINARY}) {
        SCOPED_TRACE(binary);
        test_support::scratch_folder folder;  // where the host listens
        const std::string name = test_support::unique_pipe_name();
        const std::string greeting = "connected to " + name;
        tarvik_host::pipe_server server(name);
        std::thread host([&] {
            auto session = server.accept(wait_limit);
            if (!session)
                return;
            session->write(greeting);
            session->read_to_end(wait_limit);
        });

        test_support::program_options options;
        options.arguments = {"\\\\.\\PIPE\\" + name};
        options.environment = {{"TMPDIR", folder.path().string()}};
        options.working_directory = folder.path().string();
        auto client = std::make_unique<test_support::program_run>(binary, options);
        bool connected = client->wait_for_output(greeting, wait_limit);
        std::vector<std::string> files = mapped_files(client->pid());
        client->send_signal(SIGTERM);
        int status = client->wait_exit(wait_limit);
        server.stop();
        host.join();

        ASSERT_TRUE(connected) << tarvik_host::show_bytes(client->output());
        // The map was read while the program ran: its own binary is in it.
        const std::string program = std::filesystem::canonical(binary).string();
        EXPECT_NE(std::find(files.begin(), files.end(), program), files.end()) << program;
        EXPECT_EQ(ssh_libraries_in(files), std::vector<std::string>{});
        EXPECT_EQ(status, 0);
    }
}

// ---- a remote pipe -------------------------------------------------------------

// What a child process saw when it opened the remote pipe with libssh
// loaded from `library`.
struct remote_open {
    bool ssh_mapped_before = true;
    bool loaded = false;
    USHORT result = 0xFFFF;
    bool ssh_mapped_after = false;
    std::string told;  // its standard output
    bool ended = false;
};

class remote_loading : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!remote_tests::sshd_installed())
            GTEST_SKIP() << remote_tests::SSHD_MISSING;
        const std::string folder = folder_.path().string();
        std::filesystem::create_directories(folder + "/home/.ssh");
        remote_tests::make_key(folder + "/client");
        server_ = std::make_unique<remote_tests::ssh_server>(folder + "/server");
        server_->start({test_support::read_file(folder + "/client.pub")});
        test_support::write_file(folder + "/home/.ssh/known_hosts",
                                 server_->known_hosts_line(server_->host_public_key()));
        test_support::write_file(folder + "/home/.ssh/config",
                                 server_->config_entry("bbs-test", "IdentityFile " + folder + "/client"));
        home_ = std::make_unique<scoped_variable>("HOME", folder + "/home");
        // The host listens where a host on the server would: in /tmp.
        tmpdir_ = std::make_unique<scoped_variable>("TMPDIR", "/tmp");
        ::unsetenv("SSH_AUTH_SOCK");
    }

    void TearDown() override
    {
        if (HasFailure() && server_)
            std::cerr << "sshd log:\n" << server_->log();
        server_.reset();
    }

    // Loads libssh from `library` and nettle from `nettle_library`, then
    // opens \\bbs-test\PIPE\<name>, in a child process with no libssh
    // loaded yet.
    remote_open open_in_child(const char* library, const char* nettle_library, const std::string& name)
    {
        remote_open seen;
        const std::string told_path = folder_.path().string() + "/told-" + std::to_string(pipe_counter++);
        int report[2];
        if (::pipe2(report, O_CLOEXEC) != 0)
            return seen;
        pid_t child = ::fork();
        if (child == 0) {
            int told = ::open(told_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(told, STDOUT_FILENO);
            remote_open own;
            own.ssh_mapped_before = maps_ssh(::getpid());
            own.loaded = libssh_load(library);
            nettle_load(nettle_library);
            HFILE handle = 0;
            own.result = test_support::open_pipe("\\\\bbs-test\\PIPE\\" + name, &handle);
            own.ssh_mapped_after = maps_ssh(::getpid());
            bool facts[] = {own.ssh_mapped_before, own.loaded, own.ssh_mapped_after};
            ssize_t written = ::write(report[1], facts, sizeof facts);
            written += ::write(report[1], &own.result, sizeof own.result);
            ::_exit(written == sizeof facts + sizeof own.result ? 0 : 1);
        }
        ::close(report[1]);
        if (child < 0) {
            ::close(report[0]);
            return seen;
        }
        bool facts[3] = {};
        pollfd ready = {report[0], POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(wait_limit.count())) == 1 &&
            ::read(report[0], facts, sizeof facts) == sizeof facts &&
            ::read(report[0], &seen.result, sizeof seen.result) == sizeof seen.result) {
            seen.ssh_mapped_before = facts[0];
            seen.loaded = facts[1];
            seen.ssh_mapped_after = facts[2];
        }
        ::close(report[0]);
        seen.ended = wait_for_child(child);
        seen.told = test_support::read_file(told_path);
        return seen;
    }

    // True when the child ended with status 0 within the wait limit; it is
    // killed otherwise.
    static bool wait_for_child(pid_t child)
    {
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t ended = ::waitpid(child, &status, WNOHANG);
            if (ended == child)
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            if (ended < 0)
                return false;
            std::this_thread::sleep_for(10ms);
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return false;
    }

    test_support::scratch_folder folder_;
    std::unique_ptr<remote_tests::ssh_server> server_;
    std::unique_ptr<scoped_variable> home_;
    std::unique_ptr<scoped_variable> tmpdir_;
};

TEST_F(remote_loading, the_first_remote_open_loads_libssh_and_without_it_the_server_reads_as_unreachable)
{
    struct load_case {
        const char* what;
        const char* library;
        const char* nettle_library;
        USHORT result;
        bool reaches_host;
        std::vector<std::string> told;  // each on standard output
    };
    const load_case cases[] = {
        {"no such library", "libtarvik-absent-ssh.so.4", NETTLE_LIBRARY, ERROR_BAD_NETPATH, false,
         {"libssh (Debian package libssh-4)", "libtarvik-absent-ssh.so.4"}},
        {"a library without libssh's functions", "libc.so.6", NETTLE_LIBRARY, ERROR_BAD_NETPATH, false,
         {"libssh (Debian package libssh-4)", "ssh_"}},
        // Without nettle no host key can be checked.
        {"libssh, but no nettle", LIBSSH_LIBRARY, "libtarvik-absent-nettle.so.8", ERROR_BAD_NETPATH, false,
         {"nettle (Debian package libnettle8)", "libtarvik-absent-nettle.so.8"}},
        {"libssh itself", LIBSSH_LIBRARY, NETTLE_LIBRARY, NO_ERROR, true, {}},
    };
    const std::string name = test_support::unique_pipe_name();
    tarvik_host::pipe_server host(name);
    for (const load_case& c : cases) {
        SCOPED_TRACE(c.what);
        remote_open seen = open_in_child(c.library, c.nettle_library, name);
        bool ssh_loads = c.library == std::string(LIBSSH_LIBRARY);
        EXPECT_TRUE(seen.ended);
        EXPECT_FALSE(seen.ssh_mapped_before);
        EXPECT_EQ(seen.loaded, ssh_loads);
        EXPECT_EQ(seen.result, c.result);
        EXPECT_EQ(seen.ssh_mapped_after, ssh_loads);
        for (const std::string& text : c.told)
            EXPECT_NE(seen.told.find(text), std::string::npos) << text << "\nstandard output: " << seen.told;
        if (c.told.empty()) {
            EXPECT_EQ(seen.told.find("libssh"), std::string::npos) << seen.told;
        }
        // The pipe on the server is reached only through libssh; the
        // child's end of it is gone by now.
        EXPECT_EQ(host.accept(c.reaches_host ? wait_limit : 0ms).has_value(), c.reaches_host);
    }
}

}  // namespace
