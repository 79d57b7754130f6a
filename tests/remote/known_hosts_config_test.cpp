// The reading of the ssh configuration for the host key check: which
// HostKeyAlias, UserKnownHostsFile and GlobalKnownHostsFile apply to a host.
// Each configuration is also given to the real ssh (`ssh -G -F FILE HOST`
// prints what it makes of it), and what it prints must be what the reading
// gives after the file names are expanded.
#include "files.h"
#include "run_command.h"
#include "scratch_folder.h"

#include "platform/posix/known_hosts_config.h"
#include "platform/posix/nettle_loader.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

const strings DEFAULT_USER_FILES = {"~/.ssh/known_hosts", "~/.ssh/known_hosts2"};
const strings DEFAULT_GLOBAL_FILES = {"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
const char* const VARIABLE = "TARVIK_KNOWN_HOSTS_TEST";

std::string lowercase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string joined(const strings& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

struct config_case {
    const char* what;
    std::string host;
    std::string config;                      // "@DIR@" stands for the test's folder
    std::map<std::string, std::string> included;  // more files in the folder, by name
    std::string alias;                       // empty: none
    strings user_files;                      // empty: the defaults
    strings global_files;                    // empty: the defaults
    bool ssh_agrees = true;                  // false where the reading differs from ssh on purpose
};

class known_hosts_config : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(nettle_load()) << nettle_load_failure();
        passwd* account = ::getpwuid(::getuid());
        ASSERT_NE(account, nullptr);
        local_user_ = account->pw_name;
        home_ = account->pw_dir;  // ssh takes ~ from here, not from HOME
        char name[256] = {};
        ::gethostname(name, sizeof name - 1);
        local_host_ = name;
    }

    std::string with_folder(std::string text) const
    {
        for (std::size_t at; (at = text.find("@DIR@")) != std::string::npos;)
            text.replace(at, 5, folder_.path().string());
        return text;
    }

    // What the reader makes of the case, its included files read from the
    // folder by their names.
    ssh_config_reading read(const config_case& c) const
    {
        ssh_config_reading reading;
        ssh_config_subject subject{c.host, local_user_};
        auto include = [&](const std::string& argument) {
            strings texts;
            const std::string prefix = folder_.path().string() + "/";
            for (const auto& [name, text] : c.included) {
                std::string path = prefix + name;
                // A name as it is, or "folder/*.conf".
                const std::string every = "*.conf";
                bool named = argument == path ||
                             (argument.ends_with("/" + every) &&
                              path.starts_with(argument.substr(0, argument.size() - every.size())) &&
                              path.ends_with(".conf"));
                if (named)
                    texts.push_back(with_folder(text));
            }
            return texts;
        };
        read_ssh_config(with_folder(c.config), subject, include, &reading);
        return reading;
    }

    file_name_facts facts_for(const config_case& c, const ssh_config_reading& reading) const
    {
        file_name_facts facts;
        facts.home = home_;
        facts.local_user = local_user_;
        facts.uid = std::to_string(::getuid());
        facts.local_host = local_host_;
        std::string host = reading.host_name.value_or(c.host);
        facts.host = lowercase(host == "%h" ? c.host : host);
        facts.original_host = c.host;
        facts.port = "22";
        facts.remote_user = reading.user.value_or(local_user_);
        facts.alias = lowercase(reading.alias.value_or(""));
        return facts;
    }

    // "keyword value..." lines of `ssh -G`, by keyword.
    std::map<std::string, std::string> ssh_says(const config_case& c) const
    {
        const std::string file = folder_ / "config";
        test_support::write_file(file, with_folder(c.config));
        test_support::command_options options;
        options.environment = {{VARIABLE, "from-the-environment"}};
        auto result = test_support::run_command({"/usr/bin/ssh", "-G", "-F", file, c.host}, options);
        EXPECT_EQ(result.status, 0) << result.output;
        std::map<std::string, std::string> said;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            std::size_t blank = line.find(' ');
            if (blank != std::string::npos)
                said[line.substr(0, blank)] = line.substr(blank + 1);
        }
        return said;
    }

    test_support::scratch_folder folder_;
    std::string local_user_;
    std::string home_;
    std::string local_host_;
};

TEST_F(known_hosts_config, the_values_that_apply_to_a_host_are_read_as_ssh_reads_them)
{
    const std::string user = ::getpwuid(::getuid())->pw_name;
    const config_case cases[] = {
        {"no configuration", "bbs", "", {}, "", {}, {}},
        {"a Host block for the host",
         "bbs",
         "Host bbs\n  HostKeyAlias Board\n  UserKnownHostsFile /kh/one /kh/two\n  GlobalKnownHostsFile /kh/all\n",
         {},
         "Board",
         {"/kh/one", "/kh/two"},
         {"/kh/all"}},
        {"a Host block for another host", "www", "Host bbs\n  HostKeyAlias Board\n", {}, "", {}, {}},
        {"lines before any Host apply to every host", "www", "HostKeyAlias everyone\nHost bbs\n  HostKeyAlias Board\n",
         {}, "everyone", {}, {}},
        {"the first value wins", "bbs",
         "Host bbs\n  HostKeyAlias first\n  HostKeyAlias again\nHost *\n  HostKeyAlias second\n"
         "  UserKnownHostsFile /kh/star\n",
         {}, "first", {"/kh/star"}, {}},
        {"wildcards, and a negated pattern that excludes", "secret.example.org",
         "Host *.example.org !secret.example.org\n  HostKeyAlias domain\nHost s?cret.*\n  HostKeyAlias single\n", {},
         "single", {}, {}},
        {"a negated pattern for another host", "www.example.org",
         "Host *.example.org !secret.example.org\n  HostKeyAlias domain\n", {}, "domain", {}, {}},
        {"Host patterns heed case", "bbs", "Host BBS\n  HostKeyAlias upper\nHost bbs\n  HostKeyAlias lower\n", {},
         "lower", {}, {}},
        {"a comma is no separator in Host", "bbs", "Host bbs,www\n  HostKeyAlias listed\n", {}, "", {}, {}},
        {"Match host sees the HostName set before it", "bbs",
         "Host bbs\n  HostName Real.Example.org\nMatch host real.example.org\n  HostKeyAlias matched\n", {}, "matched",
         {}, {}},
        {"Match host before any HostName sees the name given", "bbs",
         "Match host bbs\n  UserKnownHostsFile /kh/given\nHost bbs\n  HostName elsewhere\n", {}, "", {"/kh/given"}, {}},
        {"HostName with %h", "bbs",
         "Host bbs\n  HostName %h.example.org\nMatch host bbs.example.org\n  HostKeyAlias expanded\n", {}, "expanded",
         {}, {}},
        {"Match originalhost, negated", "bbs",
         "Match !originalhost www\n  HostKeyAlias not-www\nMatch all\n  HostKeyAlias all\n", {}, "not-www", {}, {}},
        {"Match user sees the User set before it", "bbs",
         "Host bbs\n  User visitor\nMatch user visitor\n  HostKeyAlias visiting\n", {}, "visiting", {}, {}},
        {"Match user, no User set: the local user", "bbs", "Match user " + user + "\n  HostKeyAlias local\n", {},
         "local", {}, {}},
        {"Match localuser and a criterion that fails", "bbs",
         "Match localuser " + user + " host www\n  HostKeyAlias both\nMatch localuser " + user +
             ",nobody\n  HostKeyAlias either\n",
         {}, "either", {}, {}},
        {"Match exec is not run and does not match", "bbs",
         "Match exec false\n  HostKeyAlias executed\nMatch canonical\n  HostKeyAlias canonical\n", {}, "", {}, {}},
        {"Match exec of a command that would succeed", "bbs", "Match exec true\n  HostKeyAlias executed\n", {}, "", {},
         {}, false},
        {"'=' and blanks between keyword and value, keywords in any case", "bbs",
         "Host=bbs\n\thostkeyalias=eq\n  USERKNOWNHOSTSFILE = /kh/a\t/kh/b\n  GlobalKnownHostsFile\t=\t/kh/g\n", {},
         "eq", {"/kh/a", "/kh/b"}, {"/kh/g"}},
        {"quotes, and a comment after the values", "bbs",
         "Host bbs\n  UserKnownHostsFile \"/kh/with blank\" '/kh/single' /kh/plain # /kh/comment\n", {}, "",
         {"/kh/with blank", "/kh/single", "/kh/plain"}, {}},
        {"comments and blank lines", "bbs", "# HostKeyAlias commented\n\n   \nHost bbs\n#  HostKeyAlias no\n", {}, "",
         {}, {}},
        {"none for no files", "bbs", "UserKnownHostsFile none\nGlobalKnownHostsFile none\n", {}, "", {"none"},
         {"none"}},
        {"Include of a file", "bbs", "Include @DIR@/extra\nHost *\n  HostKeyAlias after\n",
         {{"extra", "Host bbs\n  HostKeyAlias included\n"}}, "included", {}, {}},
        {"an Include in a block that does not apply", "bbs",
         "Host www\n  Include @DIR@/extra\nHost bbs\n  HostKeyAlias own\n",
         {{"extra", "Host *\n  HostKeyAlias leaked\n  UserKnownHostsFile /kh/leaked\n"}}, "own", {}, {}},
        {"a Host inside an included file ends there", "bbs",
         "Host bbs\n  Include @DIR@/extra\n  HostKeyAlias outer\n",
         {{"extra", "Host www\n  UserKnownHostsFile /kh/www\n"}}, "outer", {}, {}},
        {"an Include pattern, files in order", "bbs", "Include @DIR@/conf.d/*.conf\n",
         {{"conf.d/b.conf", "HostKeyAlias b\n"}, {"conf.d/a.conf", "HostKeyAlias a\nUserKnownHostsFile /kh/a\n"}}, "a",
         {"/kh/a"}, {}},
        {"tokens and the environment in file names", "bbs",
         "Host bbs\n  HostName Server.Example.org\n  User visitor\n  HostKeyAlias Alias\n"
         "  UserKnownHostsFile ~/kh %d/kh_%h_%p %u.%k.%n.%r.%i %l/%L %C %%x ${TARVIK_KNOWN_HOSTS_TEST}/kh\n",
         {}, "Alias",
         {"~/kh", "%d/kh_%h_%p", "%u.%k.%n.%r.%i", "%l/%L", "%C", "%%x", "${TARVIK_KNOWN_HOSTS_TEST}/kh"}, {}},
    };
    const bool ssh_present = ::access("/usr/bin/ssh", X_OK) == 0;
    for (const config_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::create_directories(folder_ / "conf.d");
        for (const auto& [name, text] : c.included)
            test_support::write_file(folder_ / name, with_folder(text));

        ssh_config_reading reading = read(c);
        EXPECT_EQ(reading.alias.value_or(""), c.alias);
        EXPECT_EQ(joined(reading.user_files.value_or(strings{})), joined(c.user_files));
        EXPECT_EQ(joined(reading.global_files.value_or(strings{})), joined(c.global_files));

        if (ssh_present && c.ssh_agrees) {
            std::map<std::string, std::string> said = ssh_says(c);
            file_name_facts facts = facts_for(c, reading);
            strings user_files;
            for (const std::string& file : reading.user_files.value_or(DEFAULT_USER_FILES)) {
                auto environment = [](const std::string& name) -> std::optional<std::string> {
                    if (name == VARIABLE)
                        return "from-the-environment";
                    return std::nullopt;
                };
                std::optional<std::string> path = expanded_file_name(file, facts, environment);
                user_files.push_back(file == "none" ? file : path.value_or("?"));
            }
            strings global_files;
            for (const std::string& file : reading.global_files.value_or(DEFAULT_GLOBAL_FILES))
                global_files.push_back(tilde_expanded(file, home_).value_or("?"));
            EXPECT_EQ(said["hostkeyalias"], lowercase(c.alias));
            EXPECT_EQ(said["userknownhostsfile"], joined(user_files));
            EXPECT_EQ(said["globalknownhostsfile"], joined(global_files));
        }
        for (const auto& [name, text] : c.included)
            std::filesystem::remove(folder_ / name);
    }
}

TEST_F(known_hosts_config, a_line_with_an_open_quote_is_left_out)
{
    ssh_config_reading reading;
    read_ssh_config("HostKeyAlias \"open\nUserKnownHostsFile /kh/after\n", {"bbs", local_user_},
                    [](const std::string&) { return strings{}; }, &reading);
    EXPECT_FALSE(reading.alias.has_value());
    EXPECT_EQ(joined(reading.user_files.value_or(strings{})), "/kh/after");
}

TEST_F(known_hosts_config, includes_nest_only_so_deep)
{
    // A file that includes itself: read 16 levels deep, then left out.
    int reads = 0;
    ssh_config_reading reading;
    std::function<strings(const std::string&)> include = [&](const std::string&) {
        ++reads;
        return strings{"Include self\n"};
    };
    read_ssh_config("Include self\n", {"bbs", local_user_}, include, &reading);
    EXPECT_EQ(reads, 16);
}

TEST_F(known_hosts_config, a_file_name_with_an_unknown_token_or_unset_variable_names_no_file)
{
    file_name_facts facts;
    facts.home = "/home/me";
    facts.host = "server";
    facts.port = "2222";
    auto none = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_EQ(expanded_file_name("~/.ssh/kh_%h_%p", facts, none).value_or("?"), "/home/me/.ssh/kh_server_2222");
    EXPECT_EQ(expanded_file_name("~", facts, none).value_or("?"), "/home/me");
    EXPECT_FALSE(expanded_file_name("~other/.ssh/known_hosts", facts, none));
    EXPECT_FALSE(expanded_file_name("/kh/%z", facts, none));
    EXPECT_FALSE(expanded_file_name("/kh/%", facts, none));
    EXPECT_FALSE(expanded_file_name("/kh/${UNSET}", facts, none));
    EXPECT_FALSE(expanded_file_name("/kh/${OPEN", facts, none));
    EXPECT_EQ(expanded_file_name("/kh/$HOME", facts, none).value_or("?"), "/kh/$HOME");
}

}  // namespace
