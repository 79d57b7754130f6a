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
#include "transfer_fixture.h"

namespace {

using namespace tarvik_host;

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
    std::string absolute(const std::string& file) const
    {
        std::string name = base_ + "/" + file;
        for (char& c : name) {
            if (c == '/')
                c = '\\';
        }
        return name;
    }

    // Every file under the test's folder, but the console's capture.
    std::vector<std::string> files() const
    {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(base_)) {
            std::string relative = std::filesystem::relative(entry.path(), base_).string();
            if (entry.is_regular_file() && relative != ".console")
                found.push_back(relative);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

std::string refusal(const std::string& name)
{
    return "\r\n<< File name \"" + name + "\" is outside the current folder: refused >>\r\n\r\n";
}

TEST_F(header_name_transfers, names_outside_the_folder_are_refused_with_cancel)
{
    const std::vector<std::string> before = files();
    for (const std::string& name : {std::string("..\\SECRET.TXT"), absolute("SECRET.TXT"),
                                    base_ + "/SECRET.TXT",
                                    std::string("sub\\..\\..\\SECRET.TXT")}) {
        SCOPED_TRACE(name);
        pull_report sent = pull(name);
        EXPECT_EQ(sent.end, transfer_end::client_cancelled) << describe(sent);
        EXPECT_EQ(sent.client_bytes(), "\x18");
        EXPECT_EQ(sent.data, "");
        EXPECT_EQ(shown(), refusal(name));
    }
    for (const std::string& name : {std::string("..\\NEW.TXT"), absolute("NEW.TXT"), absolute("SECRET.TXT"),
                                    std::string("..\\work\\NEW.TXT")}) {
        SCOPED_TRACE(name);
        transfer_report received = push(name);
        EXPECT_EQ(received.end, transfer_end::client_cancelled) << describe(received);
        EXPECT_EQ(received.client_bytes(), std::string("\x05\x18"));
        EXPECT_EQ(shown(), refusal(name));
    }
    EXPECT_EQ(files(), before) << "no file was made";
    EXPECT_EQ(test_support::read_file(base_ + "/SECRET.TXT"), "private");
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
