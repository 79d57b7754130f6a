// The file names the host gives the real tarvik and tarvik2: names outside
// the folder the client runs in are refused with CAN and no file outside is
// read or written; a missing folder gives 3; names below the folder work.
#include "name_transfers.h"
#include "program_fixture.h"

#include "files.h"

#include "host/transcript.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using program_tests::pull_named;
using program_tests::push_named;
using program_tests::wait_limit;
using tarvik_host::host_session;
using tarvik_host::show_bytes;
using tarvik_host::transfer_end;

class transfer_names : public program_tests::program_fixture, public testing::WithParamInterface<const char*> {
protected:
    // Every file below the test's folder.
    std::vector<std::string> files() const { return test_support::files_below(folder()); }

    // The test's folder as a DOS name from the root: \tmp\tvprog-...\NAME.
    std::string absolute(const std::string& name) const { return test_support::backslashed(folder() + "/" + name); }
};

TEST_P(transfer_names, names_outside_the_folder_are_refused_and_nothing_outside_is_touched)
{
    const char* binary = GetParam();
    {
        std::filesystem::create_directories(path_of("session/D:"));
        write_file("SECRET.TXT", "private");
        write_file("session/OWN.TXT", "shared");
        const std::vector<std::string> outside_before = files();

        program_tests::refused_names names;
        names.pulled = {"..\\SECRET.TXT", absolute("SECRET.TXT"), "/etc/hostname", "a\\..\\..\\SECRET.TXT"};
        names.pushed = {"..\\NEW.TXT", absolute("NEW.TXT"), absolute("SECRET.TXT"), "..\\session\\NEW.TXT"};
        tarvik_host::transfer_report missing_folder, good_push;
        tarvik_host::pull_report good_pull;
        start_host([&](host_session& host) {
            names.run(host);
            missing_folder = push_named(host, "nodir\\X.TXT", "x");
            good_push = push_named(host, "D:\\IN.TXT", "x");
            good_pull = pull_named(host, "OWN.TXT");
        });
        test_support::program_options options;
        options.working_directory = path_of("session");
        auto client = run(binary, {pipe_argument()}, options);
        EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
        ASSERT_TRUE(wait_host());

        const std::string& output = client->output();
        names.expect_refused(output);
        EXPECT_EQ(missing_folder.end, transfer_end::client_cancelled) << describe(missing_folder);
        EXPECT_NE(output.find("\r\n Error 3 opening (creating) file \"nodir\\X.TXT\"\r\n"), std::string::npos)
            << show_bytes(output);
        EXPECT_EQ(good_push.end, transfer_end::acked) << describe(good_push);
        EXPECT_EQ(good_pull.end, transfer_end::acked) << describe(good_pull);
        EXPECT_EQ(good_pull.data, "shared");

        std::vector<std::string> expected = outside_before;
        expected.push_back("session/D:/IN.TXT");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(files(), expected) << "only the good name made a file";
        EXPECT_EQ(read_file("SECRET.TXT"), "private");
    }
}

// Links in the client's folder: one that leads out is refused whichever
// way the file would go; one that stays inside works. Names with control
// characters are refused too.
TEST_P(transfer_names, links_out_and_control_characters_are_refused_and_links_inside_work)
{
    const char* binary = GetParam();
    namespace fs = std::filesystem;
    fs::create_directories(path_of("home/.ssh"));
    fs::create_directories(path_of("session/sub"));
    write_file("home/.ssh/id_ed25519", "private key");
    write_file("SECRET.TXT", "private");
    write_file("session/sub/OWN.TXT", "in sub");
    fs::create_symlink(path_of("home/.ssh"), path_of("session/keys"));
    fs::create_symlink("..", path_of("session/up"));
    fs::create_symlink("sub", path_of("session/inner"));
    const std::vector<std::string> before = files();

    program_tests::refused_names names;
    names.pulled = {"keys\\id_ed25519", "keys/id_ed25519", "up\\SECRET.TXT"};
    names.pushed = {"keys\\authorized_keys2", "up\\NEW.TXT", "X\x1b]0;title\x07.TXT", "A\rB.TXT"};
    tarvik_host::pull_report inside_pull;
    tarvik_host::transfer_report inside_push;
    start_host([&](host_session& host) {
        names.run(host);
        inside_pull = pull_named(host, "inner\\OWN.TXT");
        inside_push = push_named(host, "inner\\IN.TXT", "from the host");
    });
    test_support::program_options options;
    options.working_directory = path_of("session");
    auto client = run(binary, {pipe_argument()}, options);
    EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
    ASSERT_TRUE(wait_host());

    names.expect_refused(client->output());
    EXPECT_EQ(inside_pull.end, transfer_end::acked) << describe(inside_pull);
    EXPECT_EQ(inside_pull.data, "in sub");
    EXPECT_EQ(inside_push.end, transfer_end::acked) << describe(inside_push);

    std::vector<std::string> expected = before;
    expected.push_back("session/sub/IN.TXT");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected) << "only the name inside made a file";
    EXPECT_EQ(read_file("home/.ssh/id_ed25519"), "private key");
}

// An existing name gets a '$': tarvik puts it after the last separator of
// either kind, tarvik2 in place of the name's first character.
TEST_P(transfer_names, an_existing_name_is_renamed_by_the_programs_rule)
{
    const char* binary = GetParam();
    const bool single_task = std::string(binary) == TARVIK_BINARY;
    std::filesystem::create_directories(path_of("session/sub"));
    std::filesystem::create_directories(path_of("session/$ub"));
    write_file("session/sub/f.txt", "original");
    write_file("session/$ub/f.txt", "another folder's file");
    tarvik_host::transfer_report pushed;
    start_host([&](host_session& host) { pushed = push_named(host, "sub/f.txt", "from the host"); });
    test_support::program_options options;
    options.working_directory = path_of("session");
    auto client = run(binary, {pipe_argument()}, options);
    EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
    ASSERT_TRUE(wait_host());

    const std::string renamed = single_task ? "sub/$.txt" : "$ub/f.txt";
    EXPECT_NE(client->output().find("\r\n File exists! Renaming target to " + renamed + "\r\n"), std::string::npos)
        << show_bytes(client->output());
    EXPECT_EQ(read_file("session/sub/f.txt"), "original");
    if (single_task) {
        EXPECT_EQ(pushed.end, transfer_end::acked) << describe(pushed);
        EXPECT_EQ(read_file("session/sub/$.txt"), "from the host");
        EXPECT_EQ(read_file("session/$ub/f.txt"), "another folder's file");
    } else {
        EXPECT_EQ(pushed.end, transfer_end::acked) << describe(pushed);
        EXPECT_EQ(read_file("session/$ub/f.txt"), "from the host");
    }
}

INSTANTIATE_TEST_SUITE_P(clients, transfer_names, testing::Values(TARVIK_BINARY, TARVIK2_BINARY),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == TARVIK_BINARY ? "tarvik" : "tarvik2";
                         });

}  // namespace
