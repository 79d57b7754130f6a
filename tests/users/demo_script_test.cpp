// scripts/demo as a user runs it, in a terminal emulator (tmux): the real
// script, copied into a folder of the test with stand-ins for the setup
// and build scripts beside it and the real programs in its build folder.
#include "scratch_folder.h"
#include "user_tools.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace users_test;
namespace fs = std::filesystem;

TEST(demo_script, tells_where_downloads_land_installs_only_the_build_and_ends_with_0_on_ctrl_c)
{
    if (!find_tool("tmux"))
        GTEST_SKIP() << "tmux is not installed (Debian package tmux)";
    test_support::scratch_folder folder;
    fs::path top = folder.path() / "tree";
    fs::create_directories(top / "scripts");
    fs::create_directories(top / "build/bin");
    fs::copy_file(fs::path(TARVIK_SOURCE_DIR) / "scripts/demo", top / "scripts/demo");
    fs::permissions(top / "scripts/demo", fs::perms::owner_all);
    for (const char* helper : {"setup", "build"})
        write_file(top / "scripts" / helper,
                   std::string("#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/") + helper + ".calls\"\n", true);
    fs::create_symlink(TARVIK2_BINARY, top / "build/bin/tarvik2");
    fs::create_symlink(TARVIK_HOST_BINARY, top / "build/bin/tarvik-host");

    terminal_window window(folder.path(), 250, 30);  // wide: the folder's line is not wrapped
    ASSERT_TRUE(window.start("env TMPDIR=" + shell_quote(folder.path().string()) + " " +
                                 shell_quote((top / "scripts/demo").string()),
                             folder.path()));
    ASSERT_TRUE(window.wait_for("Your choice:")) << window.describe();
    window.keys({"d"});
    ASSERT_TRUE(window.wait_for("Download finished: DEMO.TXT")) << window.describe();
    EXPECT_TRUE(window.wait_for("in the folder the client was started in")) << window.describe();
    EXPECT_TRUE(fs::exists(top / "build/demo/DEMO.TXT"));

    window.keys({"C-c"});
    int status = -1;
    ASSERT_TRUE(window.wait_exit(status)) << window.describe();
    EXPECT_EQ(status, 0) << window.describe();
    // The folder, told again once the client has ended (the host's first
    // screen clears what was told before it).
    std::string told = "Downloads land in " + (top / "build/demo").string() + "; uploads in " +
                       (top / "build/demo/uploads").string() + ".";
    EXPECT_TRUE(window.wait_for(told)) << window.describe();
    EXPECT_EQ(read_file(top / "scripts/setup.calls"), "build\n");
}

// The demo configures build/ without the tests; the test command after it
// still builds and runs them, and a tree without any would fail, not pass.
TEST(test_script, asks_for_the_tests_after_the_demo_turned_them_off_and_never_passes_with_none)
{
    test_support::scratch_folder folder;
    fs::path top = folder.path() / "tree";
    fs::create_directories(top / "scripts");
    fs::create_directories(top / "build");
    fs::copy_file(fs::path(TARVIK_SOURCE_DIR) / "scripts/test", top / "scripts/test");
    fs::permissions(top / "scripts/test", fs::perms::owner_all);
    for (const char* helper : {"setup", "build", "build-windows"})
        write_file(top / "scripts" / helper,
                   std::string("#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/") + helper + ".calls\"\n", true);
    fs::path bin = folder.path() / "bin";
    fs::create_directories(bin);
    write_file(bin / "ctest", "#!/bin/sh\necho \"$*\" >> \"" + (top / "scripts/ctest.calls").string() + "\"\n", true);

    std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    int status = std::system(("env PATH=" + shell_quote(path) + " " + shell_quote((top / "scripts/test").string()) +
                              " >/dev/null 2>&1")
                                 .c_str());
    EXPECT_EQ(status, 0);
    EXPECT_NE(read_file(top / "scripts/build.calls").find("-DTARVIK_TESTS=ON"), std::string::npos)
        << read_file(top / "scripts/build.calls");
    EXPECT_NE(read_file(top / "scripts/ctest.calls").find("--no-tests=error"), std::string::npos)
        << read_file(top / "scripts/ctest.calls");
}
