// tarvik2 over SMB whatever the server asks: each dialect from 2.0.2 to
// 3.1.1, signing required, encryption required (3.0 and 3.0.2 with CCM,
// 3.1.1 with GCM or CCM); and what the client refuses: a session the server
// would give only without encryption, and a login it takes as a guest's.
// Each case has an smbd of its own.
#include "smb_client_support.h"
#include "smb_server.h"

#include "bytes.h"
#include "files.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "shown_texts.h"
#include "wait_limit.h"

#include "host/host_session.h"
#include "host/pipe_server.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/stream_pattern.h"
#include "host/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using smb_tests::smb_server;
using smb_tests::smb_settings;
using test_support::program_options;
using test_support::program_run;
using test_support::same_bytes;
using test_support::wait_limit;
using tarvik_host::show_bytes;

const std::string CONNECTED = test_support::TARVIK2_BANNER + test_support::PIPE_CONNECTED;

smb_settings settings(const std::string& protocol, bool signing, bool encryption,
                      std::vector<std::string> more = {})
{
    smb_settings s;
    s.min_protocol = protocol;
    s.max_protocol = protocol;
    s.signing_required = signing;
    s.encryption_required = encryption;
    s.more_lines = std::move(more);
    return s;
}

class smb_settings_cases : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = smb_tests::smbd_unavailable(); !why.empty())
            GTEST_SKIP() << why;
        for (const char* sub : {"/config", "/work"})
            std::filesystem::create_directory(folder_ + sub);
    }

    std::unique_ptr<program_run> start_client(const std::string& argument)
    {
        program_options options;
        options.arguments = {argument};
        options.environment = {{"XDG_CONFIG_HOME", folder_ + "/config"}, {"TMPDIR", folder_ + "/work"}};
        options.working_directory = folder_ + "/work";
        return std::make_unique<program_run>(TARVIK2_BINARY, options);
    }

    test_support::scratch_folder scratch_;
    const std::string folder_ = scratch_.path().string();
};

struct session_case {
    const char* what;
    smb_settings server;
};

TEST_F(smb_settings_cases, a_session_works_with_each_dialect_and_with_signing_or_encryption_required)
{
    const std::string ccm = "server smb3 encryption algorithms = AES-128-CCM";
    const std::string gcm = "server smb3 encryption algorithms = AES-128-GCM";
    const session_case cases[] = {
        {"2.0.2", settings("SMB2_02", false, false)},
        {"2.1", settings("SMB2_10", false, false)},
        {"3.0", settings("SMB3_00", false, false)},
        {"3.0.2", settings("SMB3_02", false, false)},
        {"3.1.1", settings("SMB3_11", false, false)},
        {"2.1, signing required", settings("SMB2_10", true, false)},
        {"3.1.1, signing required", settings("SMB3_11", true, false)},
        {"3.0, encryption required", settings("SMB3_00", false, true)},
        {"3.0.2, encryption required", settings("SMB3_02", false, true)},
        {"3.1.1, encryption required with GCM", settings("SMB3_11", false, true, {gcm})},
        {"3.1.1, encryption required with CCM", settings("SMB3_11", false, true, {ccm})},
    };
    const std::string stream = tarvik_host::stream_pattern(0, 200000);
    const std::string outgoing = test_support::every_byte_value(300);
    test_support::write_file(folder_ + "/work/OUT.DAT", outgoing);
    for (const session_case& c : cases) {
        SCOPED_TRACE(c.what);
        smb_server server(c.server);
        server.start();
        smb_tests::write_client_setup(folder_ + "/config", server);
        const std::string name = test_support::unique_pipe_name();
        tarvik_host::pipe_server pipe(name, 1, server.ncalrpc_dir());
        auto client = start_client(smb_tests::smb_pipe_argument(server, name));
        auto host = pipe.accept(wait_limit);
        ASSERT_TRUE(host) << show_bytes(client->output()) << "\n" << server.log().substr(0, 5000);
        ASSERT_TRUE(host->write(stream));
        ASSERT_TRUE(client->wait_for_output(stream));
        client->type("key");
        EXPECT_EQ(host->read_exact(3, wait_limit).bytes, "key");

        std::filesystem::remove(folder_ + "/work/IN.DAT");
        tarvik_host::push_options push;
        push.name = "IN.DAT";
        push.data = stream.substr(0, 300);
        EXPECT_EQ(tarvik_host::push_file(*host, push).end, tarvik_host::transfer_end::acked);
        EXPECT_TRUE(same_bytes(test_support::read_file(folder_ + "/work/IN.DAT"), push.data));
        tarvik_host::pull_options pull;
        pull.name = "OUT.DAT";
        auto pulled = tarvik_host::pull_file(*host, pull);
        EXPECT_EQ(pulled.end, tarvik_host::transfer_end::acked);
        EXPECT_TRUE(same_bytes(pulled.data, outgoing));

        ASSERT_TRUE(host->write("bye\r\n"));
        host->close();
        ASSERT_TRUE(client->wait_for_output("bye\r\n" + test_support::BROKEN_PIPE)) << show_bytes(client->output());
        EXPECT_EQ(client->wait_exit(), 0);
        EXPECT_EQ(client->output().rfind(CONNECTED + stream, 0), 0u);
    }
}

struct refusal_case {
    const char* what;
    smb_settings server;
    std::string user;  // empty: the server's
    std::string told;  // with the account's name for %s
};

TEST_F(smb_settings_cases, a_login_without_the_security_asked_for_or_as_a_guest_is_refused_with_5)
{
    const refusal_case cases[] = {
        // smbd refuses the session: 2.1 has no encryption.
        {"encryption required, 2.1 at most", settings("", false, true), "", "refused the login (as TESTSRV\\"},
        // An unknown user becomes the guest there.
        {"a guest for an unknown user", settings("", false, false, {"map to guest = bad user"}), "nobody-here",
         "took the login (as TESTSRV\\nobody-here) for a guest's, not the user's: refused."},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.what);
        smb_settings wanted = c.server;
        if (wanted.encryption_required)
            wanted.max_protocol = "SMB2_10";
        smb_server server(wanted);
        server.start();
        smb_tests::client_setup setup;
        if (!c.user.empty())
            setup.words = "user=" + c.user;
        smb_tests::write_client_setup(folder_ + "/config", server, setup);
        const std::string name = test_support::unique_pipe_name();
        tarvik_host::pipe_server pipe(name, 1, server.ncalrpc_dir());
        const std::string argument = smb_tests::smb_pipe_argument(server, name);
        auto client = start_client(argument);
        EXPECT_EQ(client->wait_exit(), 1);
        const std::string& output = client->output();
        EXPECT_NE(output.find(c.told), std::string::npos) << show_bytes(output);
        EXPECT_TRUE(output.ends_with("\r\nError 5 opening named pipe \"" + argument + "\"\r\n\r\n"))
            << show_bytes(output);
        EXPECT_FALSE(pipe.accept(std::chrono::milliseconds(0)).has_value());
    }
}

}  // namespace
