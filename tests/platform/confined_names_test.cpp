// File names while a pipe is open: DosOpen, DosDelete and
// name_stays_in_folder resolve every name beneath the folder that was
// current when the pipe opened, and never leave it, through ".." or a
// symbolic link; links that stay inside work. Each test runs three times:
// with the kernel's openat2, and with openat2 refused as a kernel without
// it (ENOSYS) and a seccomp filter (EPERM) refuse it, where the layer walks
// the names itself (lookup_hooks.h).
//
//   base/outside/    secret.txt, data.txt: what the host must not reach
//   base/work/       the folder the pipe opens in
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "lookup_hooks.h"
#include "platform/confined_names.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

namespace fs = std::filesystem;
using test_support::openat2_answer;
using test_support::read_file;
using test_support::write_file;

constexpr USHORT READ_ONLY = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
constexpr USHORT READ_WRITE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

struct opened {
    USHORT result = 0xFFFF;
    std::string bytes;  // what the file held, when it opened
};

opened read_name(const std::string& name)
{
    HFILE file = 0;
    USHORT action = 0;
    opened got;
    got.result = DosOpen(name.c_str(), &file, &action, 0, 0, OPEN_IF_EXISTS, READ_ONLY, 0);
    if (got.result != NO_ERROR)
        return got;
    char buffer[256];
    USHORT count = 0;
    while (DosRead(file, buffer, sizeof buffer, &count) == NO_ERROR && count != 0)
        got.bytes.append(buffer, count);
    DosClose(file);
    return got;
}

USHORT create_name(const std::string& name, USHORT flags = OPEN_CREATE_NEW)
{
    HFILE file = 0;
    USHORT action = 0;
    USHORT result = DosOpen(name.c_str(), &file, &action, 0, 0, flags, READ_WRITE, 0);
    if (result == NO_ERROR) {
        USHORT written = 0;
        DosWrite(file, "made", 4, &written);
        DosClose(file);
    }
    return result;
}

class confined_names : public testing::TestWithParam<openat2_answer> {
protected:
    void SetUp() override
    {
        test_support::answer_openat2(GetParam());
        fs::create_directories(outside);
        fs::create_directories(work / "sub");
        write_file(outside / "secret.txt", "secret");
        write_file(outside / "data.txt", "outside data");
        write_file(work / "in.txt", "inside");
        write_file(work / "sub" / "file.txt", "in sub");
        write_file(work / "sub" / "data.txt", "inside data");
        const std::pair<const char*, std::string> links[] = {
            {"file_in", "in.txt"},
            {"folder_in", "sub"},
            {"back_in", "sub/../in.txt"},
            {"sub/up_in", "../in.txt"},
            {"chain", "folder_in/up_in"},
            {"dangling_in", "missing.txt"},
            {"file_out", "../outside/secret.txt"},
            {"folder_out", outside.string()},
            {"folder_out_rel", "../outside"},
            {"up", ".."},
            {"sub/up_out", "../../outside"},
            {"dangling_out", "../outside/new.txt"},
            {"proc_cwd", "/proc/self/cwd"},
            {"loop", "loop"},
        };
        for (const auto& [name, target] : links)
            fs::create_symlink(target, work / name);
        fs::current_path(work);
        ASSERT_EQ(open_pipe("\\\\.\\PIPE\\names", &pipe), NO_ERROR);
    }

    void TearDown() override
    {
        if (pipe != 0)
            DosClose(pipe);
        test_support::clear_lookup_hooks();
    }

    // Everything outside work as it is: each file with its bytes.
    std::vector<std::string> outside_now() const
    {
        std::vector<std::string> found;
        for (auto entry = fs::recursive_directory_iterator(folder.path()); entry != fs::end(entry); ++entry) {
            if (entry->path() == work) {
                entry.disable_recursion_pending();
                continue;
            }
            std::string name = fs::relative(entry->path(), folder.path()).string();
            if (entry->is_symlink())
                found.push_back(name + " -> " + fs::read_symlink(entry->path()).string());
            else if (entry->is_regular_file())
                found.push_back(name + "=" + read_file(entry->path()));
            else
                found.push_back(name + "/");
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    scratch_folder folder;
    const fs::path outside = folder.path() / "outside";
    const fs::path work = folder.path() / "work";
    pipe_host host{socket_path(folder.path(), "names")};
    HFILE pipe = 0;
};

struct check_case {
    const char* name;
    bool stays;
};

TEST_P(confined_names, the_check_refuses_every_name_that_leads_out)
{
    const check_case cases[] = {
        {"in.txt", true},
        {"file_in", true},
        {"folder_in\\file.txt", true},
        {"folder_in/file.txt", true},
        {"back_in", true},
        {"sub\\up_in", true},
        {"chain", true},
        {"folder_in\\new.txt", true},  // the folder exists, the file not yet
        {"missing.txt", true},
        {"nodir\\x.txt", true},  // fails to open, but leads nowhere
        {"dangling_in", true},
        {"loop", true},  // fails to open (3)
        {"sub\\..\\in.txt", true},
        {"file_out", false},
        {"folder_out", false},
        {"folder_out\\secret.txt", false},
        {"folder_out\\missing\\x.txt", false},
        {"folder_out_rel\\data.txt", false},
        {"up", false},
        {"up\\outside\\secret.txt", false},
        {"up\\work\\in.txt", false},  // back inside, but only by way of outside
        {"sub\\up_out\\secret.txt", false},
        {"folder_in\\up_out", false},
        {"dangling_out", false},
        {"proc_cwd\\in.txt", false},
        {"..\\outside\\secret.txt", false},
        {"\\etc\\hostname", false},
    };
    for (const check_case& c : cases)
        EXPECT_EQ(name_stays_in_folder(c.name), c.stays) << c.name;
}

struct read_case {
    const char* name;
    USHORT result;
    const char* bytes;
};

TEST_P(confined_names, files_are_read_through_links_inside_and_never_outside)
{
    const read_case cases[] = {
        {"in.txt", NO_ERROR, "inside"},
        {"file_in", NO_ERROR, "inside"},
        {"folder_in\\file.txt", NO_ERROR, "in sub"},
        {"back_in", NO_ERROR, "inside"},
        {"sub\\up_in", NO_ERROR, "inside"},
        {"chain", NO_ERROR, "inside"},
        {"missing.txt", ERROR_FILE_NOT_FOUND, ""},
        {"nodir\\x.txt", ERROR_PATH_NOT_FOUND, ""},
        {"dangling_in", ERROR_FILE_NOT_FOUND, ""},
        {"loop", ERROR_PATH_NOT_FOUND, ""},
        {"file_out", ERROR_ACCESS_DENIED, ""},
        {"folder_out\\secret.txt", ERROR_ACCESS_DENIED, ""},
        {"folder_out_rel\\data.txt", ERROR_ACCESS_DENIED, ""},
        {"up\\outside\\secret.txt", ERROR_ACCESS_DENIED, ""},
        {"sub\\up_out\\secret.txt", ERROR_ACCESS_DENIED, ""},
        {"dangling_out", ERROR_ACCESS_DENIED, ""},
        {"proc_cwd\\in.txt", ERROR_ACCESS_DENIED, ""},
        {"..\\outside\\secret.txt", ERROR_ACCESS_DENIED, ""},
        {"\\etc\\hostname", ERROR_ACCESS_DENIED, ""},
    };
    for (const read_case& c : cases) {
        opened got = read_name(c.name);
        EXPECT_EQ(got.result, c.result) << c.name;
        EXPECT_EQ(got.bytes, c.bytes) << c.name;
    }
    EXPECT_EQ(test_support::openat2_calls_passed() != 0, GetParam() == openat2_answer::kernel)
        << "the kernel resolves, or the layer walks";
}

struct create_case {
    const char* name;
    USHORT flags;
    USHORT result;
    const char* made;  // the file made below work, or nothing
};

TEST_P(confined_names, files_are_created_through_links_inside_and_never_outside)
{
    const std::vector<std::string> before = outside_now();
    const create_case cases[] = {
        {"new.txt", OPEN_CREATE_NEW, NO_ERROR, "new.txt"},
        {"folder_in\\new.txt", OPEN_CREATE_NEW, NO_ERROR, "sub/new.txt"},
        {"nodir\\x.txt", OPEN_CREATE_NEW, ERROR_PATH_NOT_FOUND, nullptr},
        // An exclusive create never follows a link, even one inside.
        {"dangling_in", OPEN_CREATE_NEW, ERROR_FILE_EXISTS, nullptr},
        {"dangling_out", OPEN_CREATE_NEW, ERROR_FILE_EXISTS, nullptr},
        {"dangling_out", OPEN_OR_CREATE, ERROR_ACCESS_DENIED, nullptr},
        {"file_out", OPEN_OR_CREATE, ERROR_ACCESS_DENIED, nullptr},
        {"folder_out\\new.txt", OPEN_CREATE_NEW, ERROR_ACCESS_DENIED, nullptr},
        {"folder_out_rel\\new.txt", OPEN_OR_CREATE, ERROR_ACCESS_DENIED, nullptr},
        {"up\\new.txt", OPEN_CREATE_NEW, ERROR_ACCESS_DENIED, nullptr},
        {"sub\\up_out\\new.txt", OPEN_CREATE_NEW, ERROR_ACCESS_DENIED, nullptr},
        {"..\\new.txt", OPEN_CREATE_NEW, ERROR_ACCESS_DENIED, nullptr},
    };
    for (const create_case& c : cases) {
        EXPECT_EQ(create_name(c.name, c.flags), c.result) << c.name;
        if (c.made != nullptr) {
            EXPECT_EQ(read_file(work / c.made), "made") << c.name;
        }
    }
    EXPECT_FALSE(fs::exists(work / "missing.txt"));
    EXPECT_FALSE(fs::exists(folder.path() / "new.txt"));
    EXPECT_EQ(outside_now(), before) << "nothing outside was written";
}

TEST_P(confined_names, a_delete_removes_a_link_and_never_what_is_behind_one_outside)
{
    const std::vector<std::string> before = outside_now();
    EXPECT_EQ(DosDelete("folder_out\\secret.txt", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("up\\outside\\data.txt", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("sub\\up_out\\data.txt", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("..\\outside\\data.txt", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("sub\\..", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("sub", 0), ERROR_ACCESS_DENIED);
    EXPECT_EQ(DosDelete("nodir\\x.txt", 0), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosDelete("missing.txt", 0), ERROR_FILE_NOT_FOUND);
    // The links themselves go; what they point to stays.
    EXPECT_EQ(DosDelete("file_out", 0), NO_ERROR);
    EXPECT_EQ(DosDelete("folder_out", 0), NO_ERROR);
    EXPECT_FALSE(fs::is_symlink(work / "file_out"));
    EXPECT_FALSE(fs::is_symlink(work / "folder_out"));
    EXPECT_EQ(outside_now(), before) << "nothing outside was deleted";
    // Through a link that stays inside.
    EXPECT_EQ(DosDelete("folder_in\\file.txt", 0), NO_ERROR);
    EXPECT_FALSE(fs::exists(work / "sub" / "file.txt"));
    EXPECT_TRUE(fs::exists(work / "sub" / "data.txt"));
}

// The name checked and the name used are looked up apart: a link swapped
// in between is caught by the open itself.
TEST_P(confined_names, a_link_swapped_after_the_check_is_caught_by_the_use)
{
    fs::create_symlink("sub", work / "door");
    auto swap_door_out = [&] {
        fs::create_symlink("../outside", work / "door.new");
        fs::rename(work / "door.new", work / "door");
    };
    const std::vector<std::string> before = outside_now();

    ASSERT_TRUE(name_stays_in_folder("door\\data.txt"));
    swap_door_out();
    opened got = read_name("door\\data.txt");
    EXPECT_EQ(got.result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(got.bytes, "");
    EXPECT_FALSE(name_stays_in_folder("door\\data.txt"));

    fs::remove(work / "door");
    fs::create_symlink("sub", work / "door");
    ASSERT_TRUE(name_stays_in_folder("door\\made.txt"));
    swap_door_out();
    EXPECT_EQ(create_name("door\\made.txt"), ERROR_ACCESS_DENIED);

    fs::remove(work / "door");
    fs::create_symlink("sub", work / "door");
    ASSERT_TRUE(name_stays_in_folder("door\\data.txt"));
    swap_door_out();
    EXPECT_EQ(DosDelete("door\\data.txt", 0), ERROR_ACCESS_DENIED);

    EXPECT_EQ(outside_now(), before) << "nothing outside was read, written or deleted";
}

TEST_P(confined_names, links_are_followed_up_to_forty_in_a_row)
{
    for (int i = 0; i < 41; ++i)
        fs::create_symlink(i == 0 ? std::string("in.txt") : "hop" + std::to_string(i - 1),
                           work / ("hop" + std::to_string(i)));
    EXPECT_EQ(read_name("hop39").bytes, "inside");  // 40 links
    EXPECT_EQ(read_name("hop40").result, ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(name_stays_in_folder("hop40"));
}

// The folder is the one the pipe opened in, whatever is current later.
TEST_P(confined_names, names_stay_in_the_folder_the_pipe_opened_in)
{
    fs::current_path(folder.path());
    EXPECT_EQ(read_name("in.txt").bytes, "inside");
    EXPECT_EQ(read_name("outside\\secret.txt").result, ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(create_name("made.txt"), NO_ERROR);
    EXPECT_EQ(read_file(work / "made.txt"), "made");
    EXPECT_FALSE(fs::exists(folder.path() / "made.txt"));
    fs::current_path(work);
}

// The pipe's own open, and a line's, are the user's: names before it (and
// after the last is closed) are taken as given. A line confines as a pipe
// does.
TEST_P(confined_names, names_are_confined_only_while_a_pipe_or_a_line_is_open)
{
    DosClose(pipe);
    pipe = 0;
    EXPECT_EQ(read_name("file_out").bytes, "secret");
    EXPECT_EQ(read_name((outside / "data.txt").string()).bytes, "outside data");

    int controller = -1;
    int line_end = -1;
    char line_name[128] = {};
    ASSERT_EQ(::openpty(&controller, &line_end, line_name, nullptr, nullptr), 0);
    HFILE line = 0;
    USHORT action = 0;
    ASSERT_EQ(DosOpen(line_name, &line, &action, 0, 0, OPEN_IF_EXISTS, READ_WRITE, 0), NO_ERROR) << line_name;
    EXPECT_EQ(read_name("file_out").result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_name((outside / "data.txt").string()).result, ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_name("in.txt").bytes, "inside");
    DosClose(line);
    ::close(line_end);
    ::close(controller);
    EXPECT_EQ(read_name("file_out").bytes, "secret");
}

INSTANTIATE_TEST_SUITE_P(resolvers, confined_names,
                         testing::Values(openat2_answer::kernel, openat2_answer::missing, openat2_answer::filtered),
                         [](const testing::TestParamInfo<openat2_answer>& info) {
                             switch (info.param) {
                             case openat2_answer::kernel: return std::string("openat2");
                             case openat2_answer::missing: return std::string("openat2_missing");
                             default: return std::string("openat2_filtered");
                             }
                         });

}  // namespace
}  // namespace platform_test
