// The servers file's lines and the credentials file, as real files in a
// scratch folder.
#include "files.h"
#include "scratch_folder.h"

#include "platform/posix/smb/servers_file.h"
#include "platform/posix/smb/smb_credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

const char* SERVERS = "# where my hosts are\n"
                      "\n"
                      "winbox smb\n"
                      "  Samba   smb 4445 user=ann domain=WORK credentials=~/cred\r\n"
                      "unix ssh\n"
                      "winbox ssh\n";

TEST(servers_file, a_servers_line_names_its_transport_port_and_account)
{
    server_choice choice;
    std::string problem;
    ASSERT_TRUE(find_server_choice(SERVERS, "WINBOX", &choice, &problem)) << problem;
    EXPECT_EQ(choice.how, server_choice::transport::smb);
    EXPECT_EQ(choice.port, 445);
    EXPECT_EQ(choice.line, 3) << "the first line for a server counts";
    ASSERT_TRUE(find_server_choice(SERVERS, "samba", &choice, &problem)) << problem;
    EXPECT_EQ(choice.how, server_choice::transport::smb);
    EXPECT_EQ(choice.port, 4445);
    EXPECT_EQ(choice.user, "ann");
    EXPECT_EQ(choice.domain, "WORK");
    EXPECT_EQ(choice.credentials, "~/cred");
    ASSERT_TRUE(find_server_choice(SERVERS, "unix", &choice, &problem));
    EXPECT_EQ(choice.how, server_choice::transport::ssh);
    ASSERT_TRUE(find_server_choice(SERVERS, "elsewhere", &choice, &problem));
    EXPECT_EQ(choice.how, server_choice::transport::unnamed);
    EXPECT_EQ(choice.port, 445);
    ASSERT_TRUE(find_server_choice("", "winbox", &choice, &problem));
    EXPECT_EQ(choice.how, server_choice::transport::unnamed);
}

TEST(servers_file, a_malformed_line_for_the_server_is_reported_with_its_number)
{
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"x", "line 2: a server's line is"},
        {"x ftp", "line 2: a server's line is"},
        {"x ssh 22", "line 2: a server's line is"},
        {"x smb 0", "line 2: \"0\" is neither a port"},
        {"x smb 65536", "line 2: \"65536\" is neither a port"},
        {"x smb user=a 445", "line 2: \"445\" is neither a port"},
        {"x smb password=secret", "line 2: \"password\" is not user, domain or credentials"},
        {"x smb user=", "line 2: user= has no value"},
    };
    for (const auto& [line, expected] : lines) {
        SCOPED_TRACE(line);
        server_choice choice;
        std::string problem;
        EXPECT_FALSE(find_server_choice("# first\n" + line + "\n", "x", &choice, &problem));
        EXPECT_EQ(problem.rfind(expected, 0), 0u) << problem;
        // A line for another server does not matter.
        EXPECT_TRUE(find_server_choice("# first\n" + line + "\n", "y", &choice, &problem));
    }
}

class credentials_file : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_home_ = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
        saved_config_ = std::getenv("XDG_CONFIG_HOME") != nullptr ? std::getenv("XDG_CONFIG_HOME") : "";
        ::setenv("HOME", folder_.path().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override
    {
        ::setenv("HOME", saved_home_.c_str(), 1);
        if (saved_config_.empty())
            ::unsetenv("XDG_CONFIG_HOME");
        else
            ::setenv("XDG_CONFIG_HOME", saved_config_.c_str(), 1);
    }

    std::string write(const std::string& name, const std::string& text, mode_t mode)
    {
        std::string path = folder_ / name;
        test_support::write_file(path, text);
        ::chmod(path.c_str(), mode);
        return path;
    }

    test_support::scratch_folder folder_;
    std::string saved_home_;
    std::string saved_config_;
};

TEST_F(credentials_file, its_lines_give_the_account)
{
    std::string path = write("cred", "username=ann\r\n# a comment\npassword=p=ss word \ndomain=WORK\nother=1\n", 0600);
    smb_account account;
    std::string problem;
    ASSERT_TRUE(read_credentials_file(path, &account, &problem)) << problem;
    EXPECT_EQ(account.user, "ann");
    EXPECT_EQ(account.password, "p=ss word ") << "the rest of the line, blanks and all";
    EXPECT_TRUE(account.has_password);
    EXPECT_EQ(account.domain, "WORK");

    smb_account without;
    ASSERT_TRUE(read_credentials_file(write("user-only", "username=bob\n", 0400), &without, &problem));
    EXPECT_EQ(without.user, "bob");
    EXPECT_FALSE(without.has_password);
}

TEST_F(credentials_file, one_others_may_read_or_that_is_no_plain_file_is_refused)
{
    smb_account account;
    std::string problem;
    for (mode_t mode : {0640, 0604, 0644}) {
        SCOPED_TRACE(mode);
        EXPECT_FALSE(read_credentials_file(write("open", "password=x\n", mode), &account, &problem));
        EXPECT_NE(problem.find("only you may read"), std::string::npos) << problem;
        EXPECT_FALSE(account.has_password);
    }
    std::string target = write("target", "password=x\n", 0600);
    std::string link = folder_ / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(read_credentials_file(link, &account, &problem)) << "a symbolic link";
    EXPECT_FALSE(read_credentials_file(folder_ / "missing", &account, &problem));
    EXPECT_NE(problem.find("Cannot read the credentials file"), std::string::npos);
    std::filesystem::create_directory(folder_ / "folder");
    ::chmod((folder_ / "folder").c_str(), 0700);
    EXPECT_FALSE(read_credentials_file(folder_ / "folder", &account, &problem));
    if (::geteuid() == 0) {
        // Owned by someone else: refused even where this user may read it.
        std::string foreign = write("foreign", "password=x\n", 0600);
        ASSERT_EQ(::chown(foreign.c_str(), 1, 1), 0);
        EXPECT_FALSE(read_credentials_file(foreign, &account, &problem));
    }
}

TEST_F(credentials_file, its_path_is_taken_from_home_or_the_servers_files_folder)
{
    std::string home = folder_.path().string();
    EXPECT_EQ(servers_file_path(), home + "/.config/tarvik/servers");
    EXPECT_EQ(credentials_path("~/secret"), home + "/secret");
    EXPECT_EQ(credentials_path("/etc/x"), "/etc/x");
    EXPECT_EQ(credentials_path("cred"), home + "/.config/tarvik/cred");
    ::setenv("XDG_CONFIG_HOME", (home + "/cfg").c_str(), 1);
    EXPECT_EQ(servers_file_path(), home + "/cfg/tarvik/servers");
    EXPECT_EQ(credentials_path("cred"), home + "/cfg/tarvik/cred");
}

TEST_F(credentials_file, the_servers_file_is_read_from_the_users_config_folder)
{
    std::filesystem::create_directories(folder_ / ".config/tarvik");
    write(".config/tarvik/servers", "box smb 1445\nbad smb port\n", 0644);
    server_choice choice;
    std::string problem;
    ASSERT_TRUE(read_server_choice("box", &choice, &problem)) << problem;
    EXPECT_EQ(choice.port, 1445);
    EXPECT_FALSE(read_server_choice("bad", &choice, &problem));
    EXPECT_EQ(problem.find(folder_ / ".config/tarvik/servers, line 2: "), 0u) << problem;
    ::setenv("XDG_CONFIG_HOME", (folder_ / "nowhere").c_str(), 1);
    ASSERT_TRUE(read_server_choice("box", &choice, &problem)) << "no file names no server";
    EXPECT_EQ(choice.how, server_choice::transport::unnamed);
}

}  // namespace
