// scripts/setup as it meets a user's machine, run against stand-ins on a
// PATH of the test's own: apt-get, dpkg-query and sudo record what they are
// asked and act out a package's install (its boot links, its policy-rc.d
// question) in a root folder of the test (TARVIK_SETUP_ROOT). Nothing is
// installed, removed, started or enabled for real.
#include "scratch_folder.h"
#include "user_tools.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

using namespace users_test;
namespace fs = std::filesystem;

namespace {

// dpkg-query: installed are the packages listed in $STANDIN_STATE/installed.
const char* const dpkg_query_standin = R"script(#!/bin/bash
package=${@: -1}
if grep -qx -- "$package" "$STANDIN_STATE/installed" 2>/dev/null; then
  printf 'install ok installed'
else
  echo "dpkg-query: no packages found matching $package" >&2
  exit 1
fi
)script";

// apt-get: each call is logged. A simulation prints what apt would remove
// ($STANDIN_STATE/removes-PACKAGE); an install asks policy-rc.d whether the
// service of a package ($STANDIN_STATE/service-PACKAGE) may start, makes
// the links its scripts would make, and fails when told to
// ($STANDIN_STATE/fail).
const char* const apt_get_standin = R"script(#!/bin/bash
echo "apt-get $*" >> "$STANDIN_STATE/log"
packages=()
simulate=no
no_remove=no
verb=
for word in "$@"; do
  case "$word" in
    -s) simulate=yes ;;
    --no-remove) no_remove=yes ;;
    install|update) verb=$word ;;
    -*) ;;
    *) packages+=("$word") ;;
  esac
done
root=$TARVIK_SETUP_ROOT
for package in "${packages[@]}"; do
  if [ -e "$STANDIN_STATE/removes-$package" ]; then
    if [ $simulate = yes ]; then
      echo "Remv $(cat "$STANDIN_STATE/removes-$package")"
    elif [ $no_remove = yes ]; then
      echo "E: Packages need to be removed but remove is disabled." >&2
      exit 100
    else
      echo "removed $(cat "$STANDIN_STATE/removes-$package")" >> "$STANDIN_STATE/log"
    fi
  fi
  [ $simulate = yes ] && { echo "Inst $package (1.0 Debian:12)"; continue; }
  if [ -e "$STANDIN_STATE/service-$package" ]; then
    service=$(cat "$STANDIN_STATE/service-$package")
    if [ -x "$root/usr/sbin/policy-rc.d" ]; then
      "$root/usr/sbin/policy-rc.d" "$service" start
      echo "policy-rc.d $service start: $?" >> "$STANDIN_STATE/log"
    else
      echo "started $service" >> "$STANDIN_STATE/log"
    fi
    mkdir -p "$root/etc/systemd/system/multi-user.target.wants" "$root/etc/rc2.d" "$root/etc/rc0.d"
    ln -s "/lib/systemd/system/$service.service" "$root/etc/systemd/system/multi-user.target.wants/$service.service"
    ln -s "/lib/systemd/system/$service.service" "$root/etc/systemd/system/${service}d.service"
    ln -s /dev/null "$root/etc/systemd/system/$service-old.service"
    ln -s "../init.d/$service" "$root/etc/rc2.d/S01$service"
    ln -s "../init.d/$service" "$root/etc/rc0.d/K01$service"
  fi
  echo "$package" >> "$STANDIN_STATE/installed"
done
[ $verb = install ] && [ $simulate = no ] && [ -e "$STANDIN_STATE/fail" ] && exit 100
exit 0
)script";

const char* const sudo_standin = R"script(#!/bin/bash
echo "sudo $1" >> "$STANDIN_STATE/log"
exec "$@"
)script";

// Every package of the table, for a machine that has them all.
const char* const all_packages[] = {
    "cmake", "ninja-build", "g++", "libssh-dev", "nettle-dev", "libgtest-dev", "libgmock-dev", "openssh-server",
    "openssh-client", "tmux", "luit", "socat", "dialog", "dpkg-dev", "groff-base", "samba", "libsmbclient-dev",
    "g++-mingw-w64-x86-64-posix",
    "wine64", "clang", "libclang-rt-14-dev"};

class setup_script : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin = folder.path() / "bin";
        root = folder.path() / "root";
        state = folder.path() / "state";
        for (const auto& made : {bin, root, state})
            fs::create_directories(made);
        // The tools the script and the stand-ins use, and no others: the
        // commands a package is needed for are not on this PATH.
        for (const char* tool : {"bash", "sh", "env", "cat", "mv", "rm", "ln", "mkdir", "find", "readlink", "id",
                                 "mktemp", "install", "tr", "grep", "chmod", "dirname", "basename"}) {
            auto found = find_tool(tool);
            ASSERT_TRUE(found) << tool;
            fs::create_symlink(*found, bin / tool);
        }
        write_file(bin / "dpkg-query", dpkg_query_standin, true);
        write_file(bin / "apt-get", apt_get_standin, true);
        write_file(bin / "sudo", sudo_standin, true);
        // A service the user has: enabled at boot, in both ways.
        fs::create_directories(root / "etc/systemd/system/multi-user.target.wants");
        fs::create_directories(root / "etc/rc2.d");
        fs::create_symlink("/lib/systemd/system/smbd.service", root / "etc/systemd/system/multi-user.target.wants/smbd.service");
        fs::create_symlink("../init.d/smbd", root / "etc/rc2.d/S01smbd");
    }

    // All packages installed but these.
    void lacking(const std::set<std::string>& packages)
    {
        std::string installed;
        for (const char* package : all_packages) {
            if (!packages.count(package))
                installed += std::string(package) + "\n";
        }
        write_file(state / "installed", installed);
    }

    command_result setup(const std::vector<std::string>& purposes = {})
    {
        std::vector<std::string> line = {std::string(TARVIK_SOURCE_DIR) + "/scripts/setup"};
        line.insert(line.end(), purposes.begin(), purposes.end());
        command_options options;
        options.inherit_environment = false;
        options.environment = {{"PATH", bin.string()},
                               {"TARVIK_SETUP_ROOT", root.string()},
                               {"STANDIN_STATE", state.string()},
                               {"HOME", folder.path().string()},
                               {"TMPDIR", folder.path().string()}};
        options.working_directory = folder.path();
        options.timeout = wait_limit;
        return run_command(line, options);
    }

    std::vector<std::string> log()
    {
        std::vector<std::string> lines;
        std::stringstream text(read_file(state / "log"));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    // The log's apt-get calls that install for real.
    std::vector<std::string> installs()
    {
        std::vector<std::string> found;
        for (const auto& line : log()) {
            if (line.rfind("apt-get install", 0) == 0)
                found.push_back(line);
        }
        return found;
    }

    bool logged(const std::string& line)
    {
        auto lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Every link and file under the root, with what a link points to.
    std::map<std::string, std::string> tree()
    {
        std::map<std::string, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            std::string name = entry.path().lexically_relative(root).string();
            if (entry.is_symlink())
                entries[name] = "-> " + fs::read_symlink(entry.path()).string();
            else if (entry.is_regular_file())
                entries[name] = read_file(entry.path());
        }
        return entries;
    }

    test_support::scratch_folder folder;
    fs::path bin;
    fs::path root;
    fs::path state;
};

}  // namespace

TEST_F(setup_script, a_machine_that_has_everything_is_left_alone)
{
    lacking({});
    auto before = tree();
    auto run = setup({"test", "windows", "wine", "fuzz"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_TRUE(log().empty()) << read_file(state / "log");
    EXPECT_EQ(tree(), before);
}

TEST_F(setup_script, a_package_for_the_tests_starts_and_enables_no_service_and_the_users_stay_as_they_were)
{
    struct policy_case {
        const char* name;
        bool users_own;  // the machine has a policy-rc.d of its own
    };
    for (const policy_case c : {policy_case{"no policy-rc.d", false}, policy_case{"one of the machine's", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / "usr");
        fs::remove_all(state / "log");
        if (c.users_own) {
            fs::create_directories(root / "usr/sbin");
            write_file(root / "usr/sbin/policy-rc.d", "#!/bin/sh\nexit 0\n", true);
            fs::permissions(root / "usr/sbin/policy-rc.d", fs::perms::owner_all);
        }
        auto before = tree();
        lacking({"openssh-server"});
        write_file(state / "service-openssh-server", "ssh");

        auto run = setup();
        EXPECT_EQ(run.status, 0) << run.output;
        // It says what it installs and why.
        EXPECT_NE(run.output.find("openssh-server: the tests start their own sshd on a private port"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(installs(), (std::vector<std::string>{
                                  "apt-get install -y -qq --no-install-recommends --no-remove openssh-server"}));
        // While apt ran, a start of the service was refused.
        EXPECT_TRUE(logged("policy-rc.d ssh start: 101")) << read_file(state / "log");

        // Of what the install made, only a stop link at boot and the mask
        // stay; the rest is as it was, the user's own service and
        // policy-rc.d included.
        auto after = tree();
        auto expected = before;
        expected["etc/rc2.d/K01ssh"] = "-> ../init.d/ssh";
        expected["etc/rc0.d/K01ssh"] = "-> ../init.d/ssh";
        expected["etc/systemd/system/ssh-old.service"] = "-> /dev/null";
        EXPECT_EQ(after, expected);
        if (c.users_own) {
            EXPECT_EQ(fs::status(root / "usr/sbin/policy-rc.d").permissions() & fs::perms::all, fs::perms::owner_all);
        } else {
            EXPECT_FALSE(fs::exists(root / "usr/sbin/policy-rc.d"));
        }
        for (const char* gone : {"etc/rc2.d/K01ssh", "etc/rc0.d/K01ssh", "etc/systemd/system/ssh-old.service"})
            fs::remove(root / gone);
    }
}

TEST_F(setup_script, an_install_that_fails_still_takes_back_the_service_and_the_policy)
{
    lacking({"openssh-server"});
    write_file(state / "service-openssh-server", "ssh");
    write_file(state / "fail", "");
    auto run = setup();
    EXPECT_NE(run.status, 0) << run.output;
    EXPECT_FALSE(fs::exists(root / "usr/sbin/policy-rc.d"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/systemd/system/multi-user.target.wants/ssh.service")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "etc/rc2.d/S01ssh")));
}

TEST_F(setup_script, nothing_is_removed_and_a_command_that_is_there_is_not_installed_again)
{
    // Debian 12's x11-utils has luit, and the luit package breaks it.
    lacking({"luit"});
    write_file(state / "removes-luit", "x11-utils [7.7+5]");

    // x11-utils installed: its luit is there, nothing is asked of apt.
    write_file(bin / "luit", "#!/bin/sh\n", true);
    auto with_command = setup();
    EXPECT_EQ(with_command.status, 0) << with_command.output;
    EXPECT_TRUE(log().empty()) << read_file(state / "log");

    // Without it, apt would remove a package: the run stops and names it.
    fs::remove(bin / "luit");
    auto conflict = setup();
    EXPECT_EQ(conflict.status, 1) << conflict.output;
    EXPECT_NE(conflict.output.find("installing luit would remove x11-utils"), std::string::npos) << conflict.output;
    EXPECT_TRUE(installs().empty()) << read_file(state / "log");
    for (const auto& line : log())
        EXPECT_EQ(line.find("removed"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(root / "usr/sbin/policy-rc.d"));
}

TEST_F(setup_script, each_purpose_installs_only_what_it_needs)
{
    struct purpose_case {
        std::vector<std::string> purposes;
        const char* packages;  // as apt is asked to install them
    };
    const purpose_case cases[] = {
        // The demo's: the programs' build alone.
        {{"build"}, "cmake ninja-build g++ libssh-dev nettle-dev"},
        {{"build", "windows"}, "cmake ninja-build g++ libssh-dev nettle-dev g++-mingw-w64-x86-64-posix"},
        {{"wine"}, "wine64"},
        {{"build", "fuzz"}, "cmake ninja-build g++ libssh-dev nettle-dev clang libclang-rt-14-dev"},
        {{},
         "cmake ninja-build g++ libssh-dev nettle-dev libgtest-dev libgmock-dev openssh-server openssh-client "
         "tmux luit socat dialog dpkg-dev groff-base samba libsmbclient-dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.purposes));
        fs::remove(state / "log");
        lacking({std::begin(all_packages), std::end(all_packages)});
        auto run = setup(c.purposes);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_EQ(installs(), (std::vector<std::string>{
                                  std::string("apt-get install -y -qq --no-install-recommends --no-remove ") +
                                  c.packages}));
    }
    auto wrong = setup({"everything"});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.output.find("unknown purpose everything"), std::string::npos) << wrong.output;
}
