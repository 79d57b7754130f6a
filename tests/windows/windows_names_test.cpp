// The file names the Windows layer takes from the host: names below the
// folder the client runs in, and none that Windows would take to another
// folder, another drive, a stream or a device.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "platform/win32/windows_names.h"

namespace {

struct name_case {
    const char* name;
    bool taken;
};

void expect_names(const name_case* begin, const name_case* end)
{
    for (const name_case* c = begin; c != end; ++c) {
        std::string shown;
        for (unsigned char byte : std::string(c->name)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, byte < 0x20 || byte > 0x7E ? "\\x%02X" : "%c", byte);
            shown += hex;
        }
        EXPECT_EQ(windows_name_allowed(c->name), c->taken) << shown;
    }
}

TEST(windows_names, names_below_the_folder_are_taken)
{
    const name_case cases[] = {
        {"REPORT.TXT", true},
        {"in\\deep\\A.TXT", true},
        {"in/deep/A.TXT", true},
        {".\\A.TXT", true},
        {"a\\.\\b", true},
        {"a\\\\b", true},
        {"..X", true},
        {".profile", true},
        {"a.b.c", true},
        {"", true},  // refused by the open, as before
        {"CONTENTS.TXT", true},
        {"CONSOLE", true},
        {"NULL.TXT", true},
        {"AUXILIARY", true},
        {"COM10", true},
        {"COM0", true},
        {"LPT", true},
        {"COMA", true},
        {"PRN2.TXT", true},
        {"xCON", true},
        {"CON_A.TXT", true},
        {"A.CON", true},  // the part before the first dot names the device
        {"caf\xE9.txt", true},
        {"COM\xB4", true},
        {"\xE0.txt", true},
    };
    expect_names(std::begin(cases), std::end(cases));
}

TEST(windows_names, drives_streams_and_roots_are_refused)
{
    const name_case cases[] = {
        {"C:\\pwned.txt", false},
        {"C:/pwned.txt", false},
        {"C:pwned.txt", false},
        {"D:x", false},
        {"c:", false},
        {"C:..\\x", false},
        {"Z:\\etc\\passwd", false},
        {"D:\\DATA\\X.TXT", false},
        {"x.txt:evil", false},
        {"x.txt::$DATA", false},
        {"in\\x.txt:stream:$DATA", false},
        {"\\Windows\\win.ini", false},
        {"/etc/passwd", false},
        {"\\\\server\\share\\x", false},
        {"\\\\.\\COM1", false},
        {"\\\\?\\C:\\x", false},
        {"//./pipe/x", false},
        {"..", false},
        {"..\\x", false},
        {"a\\..\\..\\x", false},
        {"a/../x", false},
    };
    expect_names(std::begin(cases), std::end(cases));
}

TEST(windows_names, components_that_end_in_a_dot_or_a_space_are_refused)
{
    const name_case cases[] = {
        {"x.txt.", false},
        {"x.txt ", false},
        {"x.txt. . ", false},
        {"folder.\\x.txt", false},
        {"folder \\x.txt", false},
        {"a\\b.\\c", false},
        {"...", false},
        {". ", false},
        {"x\\..", false},
    };
    expect_names(std::begin(cases), std::end(cases));
}

TEST(windows_names, device_names_are_refused_in_any_case_with_any_extension_as_any_component)
{
    const name_case cases[] = {
        {"CON", false},
        {"con", false},
        {"Con.txt", false},
        {"PRN", false},
        {"AUX", false},
        {"aux.c", false},
        {"NUL", false},
        {"nul.tar.gz", false},
        {"COM1", false},
        {"com9", false},
        {"COM1.log", false},
        {"LPT1", false},
        {"lpt9.txt", false},
        {"CONIN$", false},
        {"conout$", false},
        {"CON .txt", false},
        {"NUL  .x", false},
        {"CON.", false},
        {"CON ", false},
        {"COM1..", false},
        {"sub\\CON", false},
        {"sub/nul.txt", false},
        {"CON\\x.txt", false},
        {"a\\AUX\\b", false},
        // Superscript digits: code page 1252, 850 (437 shares 0xFD), UTF-8.
        {"COM\xB9", false},
        {"COM\xB2", false},
        {"com\xB3.txt", false},
        {"LPT\xB9", false},
        {"LPT\xFB", false},
        {"LPT\xFD.txt", false},
        {"COM\xFC", false},
        {"COM\xC2\xB9", false},
        {"lpt\xC2\xB2.txt", false},
        {"LPT\xC2\xB3", false},
        {"sub\\COM\xC2\xB9\\x", false},
    };
    expect_names(std::begin(cases), std::end(cases));
}

}  // namespace
