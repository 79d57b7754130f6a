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
#include "transfer_fixture.h"

namespace {

using namespace tarvik_host;

struct name_case {
    const char* name;
    bool taken;
};

TEST(HeaderNames, OnlyNamesBelowTheCurrentFolderAreTaken)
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

// Transfers with the client in a folder of its own ("session") below the
// test's folder, which holds a file the host must not get.
class HeaderNameTransfers : public transfer_test {
protected:
    void SetUp() override
    {
        transfer_test::SetUp();
        receive_rename_rule = rename_rule::last_component;
        write_file("SECRET.TXT", "private");
        write_file("session/OWN.TXT", "shared");
        std::filesystem::current_path(folder_ + "/session");
    }

    xfer_report push(const std::string& name)
    {
        push_options options;
        options.name = name;
        options.data = "from the host";
        options.answer_timeout = std::chrono::seconds(10);
        xfer_report report;
        run([&](host_session& session) { report = push_file(session, options); },
            [](HFILE pipe) { run_command(pipe, receive_file); });
        return report;
    }

    pull_report pull(const std::string& name)
    {
        pull_options options;
        options.name = name;
        options.answer_timeout = std::chrono::seconds(10);
        pull_report report;
        run([&](host_session& session) { report = pull_file(session, options); },
            [](HFILE pipe) { run_command(pipe, send_file); });
        return report;
    }

    // An absolute name of a file in the test's folder, with backslashes.
    std::string absolute(const std::string& file) const
    {
        std::string name = folder_ + "/" + file;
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
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_)) {
            std::string relative = std::filesystem::relative(entry.path(), folder_).string();
            if (entry.is_regular_file() && relative != ".console")
                found.push_back(relative);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

private:
    // The command bytes are the relay's to read.
    static void run_command(HFILE pipe, void (*transfer)(HFILE))
    {
        UCHAR command[2] = {};
        USHORT count = 0;
        DosRead(pipe, &command[0], 1, &count);
        DosRead(pipe, &command[1], 1, &count);
        transfer(pipe);
    }
};

std::string refusal(const std::string& name)
{
    return "\r\n<< File name \"" + name + "\" is outside the current folder: refused >>\r\n\r\n";
}

TEST_F(HeaderNameTransfers, NamesOutsideTheFolderAreRefusedWithCancel)
{
    const std::vector<std::string> before = files();
    for (const std::string& name : {std::string("..\\SECRET.TXT"), absolute("SECRET.TXT"),
                                    std::string("/") + folder_.substr(1) + "/SECRET.TXT",
                                    std::string("sub\\..\\..\\SECRET.TXT")}) {
        SCOPED_TRACE(name);
        pull_report sent = pull(name);
        EXPECT_EQ(sent.end, xfer_end::client_cancelled) << describe(sent);
        EXPECT_EQ(sent.client_bytes(), "\x18");
        EXPECT_EQ(sent.data, "");
        EXPECT_EQ(shown(), refusal(name));
    }
    for (const std::string& name : {std::string("..\\NEW.TXT"), absolute("NEW.TXT"), absolute("SECRET.TXT"),
                                    std::string("..\\session\\NEW.TXT")}) {
        SCOPED_TRACE(name);
        xfer_report received = push(name);
        EXPECT_EQ(received.end, xfer_end::client_cancelled) << describe(received);
        EXPECT_EQ(received.client_bytes(), std::string("\x05\x18"));
        EXPECT_EQ(shown(), refusal(name));
    }
    EXPECT_EQ(files(), before) << "no file was made";
    EXPECT_EQ(read_file("SECRET.TXT"), "private");
}

TEST_F(HeaderNameTransfers, NamesBelowTheFolderWorkAsBefore)
{
    std::filesystem::create_directories(folder_ + "/session/D:/DATA");
    for (const std::string& name : {std::string("NEW.TXT"), std::string("D:\\DATA\\X.TXT"),
                                    std::string(".\\DOT.TXT")}) {
        SCOPED_TRACE(name);
        xfer_report received = push(name);
        EXPECT_EQ(received.end, xfer_end::acked) << describe(received);
    }
    EXPECT_EQ(read_file("session/NEW.TXT"), "from the host");
    EXPECT_EQ(read_file("session/D:/DATA/X.TXT"), "from the host");
    EXPECT_EQ(read_file("session/DOT.TXT"), "from the host");

    for (const std::string& name : {std::string("OWN.TXT"), std::string("D:\\DATA\\X.TXT")}) {
        SCOPED_TRACE(name);
        pull_report sent = pull(name);
        EXPECT_EQ(sent.end, xfer_end::acked) << describe(sent);
    }
}

}  // namespace
