// The server part of a remote pipe name comes from the command line: the
// layer hands it to ssh only when it can be a host name. DosOpen runs in
// this process (with no controlling terminal); HOME is a folder of the
// test's own whose ssh configuration runs a proxy command for every host,
// so a name that reached ssh leaves a mark.
#include "files.h"
#include "open_pipe.h"
#include "remote_support.h"
#include "scratch_folder.h"

#include "platform/os2_calls.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class remote_names : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(folder_ + "/.ssh");
        // The proxy command notes the host it was run for and fails, so
        // the open ends at once with 53.
        test_support::write_file(folder_ + "/.ssh/config",
                                 "Host *\n"
                                 "  ProxyCommand /bin/sh -c 'echo %h >> " + marks() + "; exit 1'\n");
        ::setenv("HOME", folder_.c_str(), 1);
        // As in the programs, which ignore it from the start: ssh writes its
        // greeting to the proxy command's socket, which the proxy that
        // failed may have closed already.
        ::signal(SIGPIPE, SIG_IGN);
    }

    std::string marks() const { return folder_ + "/ran"; }

    static USHORT open(const std::string& name)
    {
        HFILE handle = 0;
        return test_support::open_pipe(name, &handle);
    }

    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
};

TEST_F(remote_names, a_server_part_that_is_no_host_name_never_reaches_ssh)
{
    const char* servers[] = {
        "-oProxyCommand=touch%20x", "-p2222", "user@host", "a b", "$(touch x)", "`id`", "host;true",
        "host|cat", "'quoted'", ".hidden", "bbs_1", "%h", "[::1]", "host:22", "t\xc3\xa9st",
    };
    for (const char* server : servers) {
        SCOPED_TRACE(server);
        EXPECT_EQ(open(std::string("\\\\") + server + "\\PIPE\\bbs"), ERROR_BAD_NETPATH);
    }
    EXPECT_FALSE(std::filesystem::exists(marks())) << test_support::read_file(marks());

    // A host name, though, gets as far as ssh's configuration.
    EXPECT_EQ(open("\\\\bbs-1.example.net\\PIPE\\bbs"), ERROR_BAD_NETPATH);
    EXPECT_EQ(test_support::read_file(marks()), "bbs-1.example.net\n");
}

TEST_F(remote_names, a_pipe_name_too_long_for_the_servers_socket_address_gives_206_before_connecting)
{
    EXPECT_EQ(open("\\\\bbs.example\\PIPE\\" + std::string(100, 'n')), ERROR_FILENAME_EXCED_RANGE);
    EXPECT_FALSE(std::filesystem::exists(marks()));
}

}  // namespace
