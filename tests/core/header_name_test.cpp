// Which file names from the host are taken: names below the folder the
// client runs in, in both directions; absolute names and names with a ".."
// component are refused before any file is touched.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/pull_file.h"
#include "host/push_file.h"
#include "transfer.h"
#include "transfer_common.h"
#include "files.h"
#include "shown_texts.h"
#include "transfer_fixture.h"

namespace {

using namespace tarvik_host;
using test_support::refusal;

struct name_case {
    const char* name;
    bool taken;
};

TEST(header_names, only_names_below_the_current_folder_are_taken)
{
    const name_case cases[] = {
        {"REPORT.TXT", true},
        {"in\\deep\\A.TXT", true},
        {"in/deep/A.TXT", true},
        {"D:\\DATA\\X.TXT", true},
        {"D:X.TXT", true},
        {"..X", true},
        {"X..", true},
        {"...", true},
        {"a\\...\\b", true},
        {".\\A.TXT", true},
        {"a\\.\\b", true},
        {"D:..\\X.TXT", true},  // the folder "D:.." here
        {"", true},             // refused by the open, as before
        {"\\root\\.ssh\\id_ed25519", false},
        {"/etc/passwd", false},
        {"\\", false},
        {"/", false},
        {"\\\\server\\share\\X", false},
        {"..", false},
        {"..\\..\\.ssh\\id_ed25519", false},
        {"../X", false},
        {"a\\..\\..\\X", false},
        {"a/../X", false},
        {"a\\..", false},
        {"a\\../b", false},
        {"D:\\..\\X.TXT", false},
        {"D:\\DATA\\..", false},
        // Control characters would be written to the terminal of whoever
        // lists the folder; bytes above 127 are letters of some code page.
        {"A\rB.TXT", false},
        {"A\nB.TXT", false},
        {"\x1b[2J.TXT", false},
        {"X\x1b]0;title\x07.TXT", false},
        {"TAB\t.TXT", false},
        {"sub\\\x01\\X.TXT", false},
        {"\x1f", false},
        {"DEL\x7f.TXT", false},
        {"caf\xe9.txt", true},
        {"\x80\xff", true},
        {"\xe2\x82\xac.txt", true},
        {" .TXT", true},
        {"~.TXT", true},
    };
    for (const name_case& c : cases)
        EXPECT_EQ(stays_in_folder(c.name), c.taken) << c.name;
}

// Transfers with the client in its working folder below the test's folder,
// which holds a file the host must not get.
class header_name_transfers : public test_support::transfer_fixture {
protected:
    void SetUp() override
    {
        transfer_fixture::SetUp();
        test_support::write_file(base_ + "/SECRET.TXT", "private");
        write_work_file("OWN.TXT", "shared");
    }

    transfer_report push(const std::string& name)
    {
        push_options options;
        options.name = name;
        options.data = "from the host";
        options.answer_timeout = std::chrono::seconds(10);
        return transfer_fixture::push(options);
    }

    pull_report pull(const std::string& name)
    {
        pull_options options;
        options.name = name;
        options.answer_timeout = std::chrono::seconds(10);
        return transfer_fixture::pull(options);
    }

    // An absolute name of a file in the test's folder, with backslashes.
    std::string absolute(const std::string& file) const { return test_support::backslashed(base_ + "/" + file); }

    // Every file under the test's folder, but the console's capture.
    std::vector<std::string> files() const
    {
        return test_support::files_below(base_, [](const std::string& name) { return name == ".console"; });
    }

    // The client refuses the host's request for `name` with CAN alone,
    // sends nothing, and says why.
    void expect_pull_refused(const std::string& name)
    {
        SCOPED_TRACE(name);
        pull_report sent = pull(name);
        EXPECT_EQ(sent.end, transfer_end::client_cancelled) << describe(sent);
        EXPECT_EQ(sent.client_bytes(), "\x18");
        EXPECT_EQ(sent.data, "");
        EXPECT_EQ(shown(), refusal(name));
    }

    // The client takes the host's file `name` with its ENQ and cancels,
    // and says why.
    void expect_push_refused(const std::string& name)
    {
        SCOPED_TRACE(name);
        transfer_report received = push(name);
        EXPECT_EQ(received.end, transfer_end::client_cancelled) << describe(received);
        EXPECT_EQ(received.client_bytes(), std::string("\x05\x18"));
        EXPECT_EQ(shown(), refusal(name));
    }
};

TEST_F(header_name_transfers, names_outside_the_folder_are_refused_with_cancel)
{
    const std::vector<std::string> before = files();
    for (const std::string& name : {std::string("..\\SECRET.TXT"), absolute("SECRET.TXT"),
                                    base_ + "/SECRET.TXT",
                                    std::string("sub\\..\\..\\SECRET.TXT")})
        expect_pull_refused(name);
    for (const std::string& name : {std::string("..\\NEW.TXT"), absolute("NEW.TXT"), absolute("SECRET.TXT"),
                                    std::string("..\\work\\NEW.TXT")})
        expect_push_refused(name);
    EXPECT_EQ(files(), before) << "no file was made";
    EXPECT_EQ(test_support::read_file(base_ + "/SECRET.TXT"), "private");
}

// Links in the folder: those that lead out of it are refused whichever way
// the file would go, as the other names outside are; those that stay
// inside work.
TEST_F(header_name_transfers, links_that_lead_out_are_refused_and_links_inside_work)
{
    namespace fs = std::filesystem;
    fs::create_directories(base_ + "/outside");
    test_support::write_file(base_ + "/outside/id_ed25519", "private key");
    write_work_file("sub/OWN.TXT", "in sub");
    fs::create_symlink(base_ + "/outside", work_ + "/keys");
    fs::create_symlink("..", work_ + "/up");
    fs::create_symlink("../SECRET.TXT", work_ + "/secret");
    fs::create_symlink("sub", work_ + "/inner");
    fs::create_symlink("inner/../OWN.TXT", work_ + "/own");
    fs::create_symlink("../../SECRET.TXT", work_ + "/sub/out");
    const std::vector<std::string> before = files();

    for (const char* name : {"keys\\id_ed25519", "keys/id_ed25519", "up\\SECRET.TXT", "secret", "inner\\out"})
        expect_pull_refused(name);
    for (const char* name : {"keys\\authorized_keys2", "keys/new", "up\\NEW.TXT", "up\\work\\NEW.TXT"})
        expect_push_refused(name);
    EXPECT_EQ(files(), before) << "no file was made";
    EXPECT_EQ(test_support::read_file(base_ + "/outside/id_ed25519"), "private key");

    pull_report sent = pull("inner\\OWN.TXT");
    EXPECT_EQ(sent.end, transfer_end::acked) << describe(sent);
    EXPECT_EQ(sent.data, "in sub");
    sent = pull("own");
    EXPECT_EQ(sent.end, transfer_end::acked) << describe(sent);
    EXPECT_EQ(sent.data, "shared");
    transfer_report received = push("inner\\NEW.TXT");
    EXPECT_EQ(received.end, transfer_end::acked) << describe(received);
    EXPECT_EQ(read_work_file("sub/NEW.TXT"), "from the host");
}

// The '$' name is resolved as the first one: where it leads out through a
// link, nothing is deleted or made there.
TEST_F(header_name_transfers, a_dollar_name_through_a_link_out_is_refused_and_nothing_outside_goes)
{
    namespace fs = std::filesystem;
    fs::create_directories(base_ + "/outside");
    test_support::write_file(base_ + "/outside/f.txt", "outside");
    test_support::write_file(base_ + "/outside/$.txt", "outside");
    write_work_file("sub/f.txt", "original");
    write_work_file("f.txt", "original");
    fs::create_symlink(base_ + "/outside", work_ + "/$ub");        // the two-thread rule's new folder
    fs::create_symlink(base_ + "/outside/$.txt", work_ + "/$.txt");  // the single-task rule's new name
    const std::vector<std::string> before = files();

    receive_rename_rule = rename_rule::first_character;
    transfer_report received = push("sub/f.txt");
    EXPECT_EQ(received.end, transfer_end::client_cancelled) << describe(received);
    EXPECT_EQ(shown(), "\r\n File exists! Renaming target to $ub/f.txt\r\n\r\n" + refusal("$ub/f.txt"));

    receive_rename_rule = rename_rule::last_component;
    received = push("f.txt");
    EXPECT_EQ(received.end, transfer_end::client_cancelled) << describe(received);
    EXPECT_EQ(shown(), "\r\n File exists! Renaming target to $.txt\r\n\r\n" + refusal("$.txt"));

    EXPECT_EQ(files(), before) << "nothing was deleted or made";
    EXPECT_EQ(test_support::read_file(base_ + "/outside/f.txt"), "outside");
    EXPECT_EQ(test_support::read_file(base_ + "/outside/$.txt"), "outside");
}

TEST_F(header_name_transfers, names_below_the_folder_work_as_before)
{
    std::filesystem::create_directories(work_ + "/D:/DATA");
    for (const std::string& name : {std::string("NEW.TXT"), std::string("D:\\DATA\\X.TXT"),
                                    std::string(".\\DOT.TXT")}) {
        SCOPED_TRACE(name);
        transfer_report received = push(name);
        EXPECT_EQ(received.end, transfer_end::acked) << describe(received);
    }
    EXPECT_EQ(read_work_file("NEW.TXT"), "from the host");
    EXPECT_EQ(read_work_file("D:/DATA/X.TXT"), "from the host");
    EXPECT_EQ(read_work_file("DOT.TXT"), "from the host");

    for (const std::string& name : {std::string("OWN.TXT"), std::string("D:\\DATA\\X.TXT")}) {
        SCOPED_TRACE(name);
        pull_report sent = pull(name);
        EXPECT_EQ(sent.end, transfer_end::acked) << describe(sent);
    }
}

}  // namespace
