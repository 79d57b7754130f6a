// Files by DOS-style name in a temporary folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "files.h"
#include "platform_fixtures.h"

namespace platform_test {
namespace {

constexpr USHORT READ_ONLY = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
constexpr USHORT READ_WRITE = OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE;

class files : public testing::Test {
protected:
    scratch_folder folder;

    std::string path(const std::string& name) const { return folder / name; }

    void make(const std::string& name, const std::string& bytes) const { test_support::write_file(path(name), bytes); }
    std::string contents(const std::string& name) const { return test_support::read_file(path(name)); }

    static USHORT open(const std::string& name, USHORT flags, USHORT mode, HFILE* handle)
    {
        USHORT action = 0;
        return DosOpen(name.c_str(), handle, &action, 0, 0, flags, mode, 0);
    }
};

TEST_F(files, open_flags_on_present_and_missing_files)
{
    struct open_case {
        const char* what;
        USHORT flags;
        bool present;
        USHORT result;
        const char* contents_after;  // null: no file
    } cases[] = {
        {"open existing", OPEN_IF_EXISTS, true, NO_ERROR, "old"},
        {"open missing", OPEN_IF_EXISTS, false, ERROR_FILE_NOT_FOUND, nullptr},
        {"create new", OPEN_CREATE_NEW, false, NO_ERROR, ""},
        {"create over existing", OPEN_CREATE_NEW, true, ERROR_FILE_EXISTS, "old"},
        {"open or create, missing", OPEN_OR_CREATE, false, NO_ERROR, ""},
        {"open or create, present: never truncates", OPEN_OR_CREATE, true, NO_ERROR, "old"},
        {"unknown flags", 0x0000, true, ERROR_INVALID_PARAMETER, "old"},
    };
    int n = 0;
    for (const open_case& c : cases) {
        std::string name = "case" + std::to_string(n++);
        if (c.present)
            make(name, "old");
        HFILE handle = 0;
        EXPECT_EQ(open(path(name), c.flags, READ_WRITE, &handle), c.result) << c.what;
        if (c.result == NO_ERROR) {
            EXPECT_EQ(DosClose(handle), NO_ERROR);
        }
        EXPECT_EQ(std::filesystem::exists(path(name)), c.contents_after != nullptr) << c.what;
        if (c.contents_after != nullptr) {
            EXPECT_EQ(contents(name), c.contents_after) << c.what;
        }
    }
}

TEST_F(files, path_failures_give_their_results)
{
    make("plain", "x");
    std::filesystem::create_directory(path("folder"));
    struct failure {
        std::string name;
        USHORT mode;
        USHORT result;
    } failures[] = {
        {path("missing/file"), READ_ONLY, ERROR_PATH_NOT_FOUND},
        {path("plain/file"), READ_ONLY, ERROR_PATH_NOT_FOUND},
        {path("folder"), READ_ONLY, ERROR_ACCESS_DENIED},
        {path("folder"), READ_WRITE, ERROR_ACCESS_DENIED},
        {path(std::string(300, 'n')), READ_ONLY, ERROR_FILENAME_EXCED_RANGE},
        {path("plain"), 0x0007, ERROR_INVALID_PARAMETER},
    };
    for (const failure& f : failures) {
        HFILE handle = 0;
        EXPECT_EQ(open(f.name, OPEN_IF_EXISTS, f.mode, &handle), f.result) << f.name;
    }
}

TEST_F(files, a_missing_folder_is_path_not_found_and_a_missing_file_file_not_found)
{
    std::filesystem::create_directory(path("folder"));
    make("plain", "x");
    struct missing_case {
        std::string name;
        USHORT result;
    } cases[] = {
        {path("gone"), ERROR_FILE_NOT_FOUND},
        {path("folder\\gone"), ERROR_FILE_NOT_FOUND},
        {path("nodir\\gone"), ERROR_PATH_NOT_FOUND},
        {path("folder/nodir/gone"), ERROR_PATH_NOT_FOUND},
        {path("nodir/"), ERROR_FILE_NOT_FOUND},
        {path("plain/gone"), ERROR_PATH_NOT_FOUND},
        {"tarvik-no-such-name-here", ERROR_FILE_NOT_FOUND},
        {"tarvik-no-such-folder-here\\gone", ERROR_PATH_NOT_FOUND},
    };
    for (const missing_case& c : cases) {
        for (USHORT flags : {OPEN_IF_EXISTS, OPEN_CREATE_NEW, OPEN_OR_CREATE}) {
            if (flags != OPEN_IF_EXISTS && c.result == ERROR_FILE_NOT_FOUND)
                continue;  // those create the file
            HFILE handle = 0;
            EXPECT_EQ(open(c.name, flags, READ_WRITE, &handle), c.result) << c.name << " flags " << flags;
        }
        EXPECT_EQ(DosDelete(c.name.c_str(), 0), c.result) << "delete " << c.name;
    }
}

// A link to nothing is present to a create and missing to an open: no
// flags make the open go round for ever, nor make the file it points to.
TEST_F(files, a_link_to_nothing_is_never_opened_through)
{
    std::filesystem::create_symlink(path("nowhere"), path("dangling"));
    struct link_case {
        USHORT flags;
        USHORT result;
    } cases[] = {
        {OPEN_IF_EXISTS, ERROR_FILE_NOT_FOUND},
        {OPEN_CREATE_NEW, ERROR_FILE_EXISTS},
        {OPEN_OR_CREATE, ERROR_FILE_NOT_FOUND},
    };
    for (const link_case& c : cases) {
        HFILE handle = 0;
        EXPECT_EQ(open(path("dangling"), c.flags, READ_WRITE, &handle), c.result) << "flags " << c.flags;
        EXPECT_FALSE(std::filesystem::exists(path("nowhere"))) << "flags " << c.flags;
    }
}

TEST_F(files, backslashes_become_slashes_and_nothing_else_changes)
{
    std::filesystem::create_directories(path("D:/DATA"));
    HFILE handle = 0;
    std::string dos_name = folder.path().string() + "\\D:\\DATA\\X.TXT";
    ASSERT_EQ(open(dos_name, OPEN_CREATE_NEW, READ_WRITE, &handle), NO_ERROR);
    USHORT written = 0;
    ASSERT_EQ(DosWrite(handle, "data", 4, &written), NO_ERROR);
    EXPECT_EQ(written, 4);
    DosClose(handle);
    EXPECT_EQ(contents("D:/DATA/X.TXT"), "data");
    EXPECT_FALSE(std::filesystem::exists(path("D:/DATA/x.txt")));
    EXPECT_EQ(DosDelete(dos_name.c_str(), 0), NO_ERROR);
    EXPECT_FALSE(std::filesystem::exists(path("D:/DATA/X.TXT")));
    EXPECT_EQ(DosDelete(dos_name.c_str(), 0), ERROR_FILE_NOT_FOUND);
}

TEST_F(files, new_files_get_0666_less_the_umask)
{
    mode_t previous = ::umask(027);
    HFILE handle = 0;
    USHORT result = open(path("new"), OPEN_OR_CREATE, READ_WRITE, &handle);
    ::umask(previous);
    ASSERT_EQ(result, NO_ERROR);
    DosClose(handle);
    struct stat facts {};
    ASSERT_EQ(::stat(path("new").c_str(), &facts), 0);
    EXPECT_EQ(facts.st_mode & 0777, 0640u);
}

TEST_F(files, reading_to_the_end_then_count_zero)
{
    make("text", "hello");
    HFILE handle = 0;
    ASSERT_EQ(open(path("text"), OPEN_IF_EXISTS, READ_ONLY, &handle), NO_ERROR);
    char buffer[256] = {};
    USHORT read = 0;
    ASSERT_EQ(DosRead(handle, buffer, sizeof buffer, &read), NO_ERROR);
    EXPECT_EQ(std::string(buffer, read), "hello");
    for (int again = 0; again < 2; ++again) {
        read = 9;
        EXPECT_EQ(DosRead(handle, buffer, sizeof buffer, &read), NO_ERROR);
        EXPECT_EQ(read, 0);
    }
    USHORT written = 0;
    EXPECT_NE(DosWrite(handle, "x", 1, &written), NO_ERROR) << "read-only handle took a write";
    DosClose(handle);
}

TEST_F(files, file_pointer_moves_from_each_origin)
{
    make("ten", "0123456789");
    HFILE handle = 0;
    ASSERT_EQ(open(path("ten"), OPEN_IF_EXISTS, READ_WRITE, &handle), NO_ERROR);
    struct move {
        LONG distance;
        USHORT method;
        USHORT result;
        ULONG position;  // afterwards
    } moves[] = {
        {0, FILE_END, NO_ERROR, 10},    {3, FILE_BEGIN, NO_ERROR, 3},  {2, FILE_CURRENT, NO_ERROR, 5},
        {-1, FILE_CURRENT, NO_ERROR, 4}, {-4, FILE_END, NO_ERROR, 6}, {-1, FILE_BEGIN, ERROR_INVALID_PARAMETER, 6},
        {0, 3, ERROR_INVALID_PARAMETER, 6},
    };
    for (const move& m : moves) {
        ULONG position = 0xDEAD;
        EXPECT_EQ(DosChgFilePtr(handle, m.distance, m.method, &position), m.result) << m.distance << "," << m.method;
        if (m.result == NO_ERROR) {
            EXPECT_EQ(position, m.position);
        }
    }
    char byte = 0;
    USHORT read = 0;
    ASSERT_EQ(DosRead(handle, &byte, 1, &read), NO_ERROR);
    EXPECT_EQ(byte, '6');
    DosClose(handle);
}

TEST_F(files, buffer_reset_syncs_a_file_and_does_nothing_elsewhere)
{
    HFILE handle = 0;
    ASSERT_EQ(open(path("synced"), OPEN_CREATE_NEW, READ_WRITE, &handle), NO_ERROR);
    USHORT written = 0;
    DosWrite(handle, "abc", 3, &written);
    EXPECT_EQ(DosBufReset(handle), NO_ERROR);
    EXPECT_EQ(contents("synced"), "abc");
    EXPECT_EQ(DosBufReset(0), NO_ERROR);
    EXPECT_EQ(DosBufReset(1), NO_ERROR);
    HFILE device = 0;
    ASSERT_EQ(open("/dev/null", OPEN_IF_EXISTS, READ_WRITE, &device), NO_ERROR);
    EXPECT_EQ(DosBufReset(device), NO_ERROR);
    DosClose(device);
    DosClose(handle);
}

TEST_F(files, write_through_state_keeps_writing)
{
    HFILE handle = 0;
    ASSERT_EQ(open(path("through"), OPEN_CREATE_NEW, READ_WRITE, &handle), NO_ERROR);
    USHORT state = 0;
    ASSERT_EQ(DosQFHandState(handle, &state), NO_ERROR);
    EXPECT_EQ(state & 0x0080, 0x0080) << "files are opened close-on-exec";
    ASSERT_EQ(DosSetFHandState(handle, static_cast<USHORT>(state | 0x4000)), NO_ERROR);
    USHORT written = 0;
    EXPECT_EQ(DosWrite(handle, "sync", 4, &written), NO_ERROR);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(contents("through"), "sync");
    DosClose(handle);
}

}  // namespace
}  // namespace platform_test
