// The file names a host gives tarvik.exe and tarvik2.exe under wine: every
// name that Windows would take beyond the client's folder (a drive, wine's
// Z: drive onto the whole Linux file system, a stream, a device, a name
// Windows trims) is refused with CAN in both directions, and the prefix's
// file system shows that nothing outside the folder was read or written.
#include "name_transfers.h"
#include "wine_fixture.h"
#include "windows_programs.h"

#include "files.h"
#include "host/transcript.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace wine_tests {
namespace {

namespace fs = std::filesystem;
using program_tests::pull_named;
using program_tests::push_named;
using tarvik_host::host_session;
using tarvik_host::show_bytes;
using tarvik_host::transfer_end;

class wine_names : public wine_fixture, public testing::WithParamInterface<const windows_program*> {
protected:
    const windows_program& program() const { return *GetParam(); }

    // Every file below `top` whose name holds `stem`.
    static std::vector<std::string> files_named(const fs::path& top, const std::string& stem)
    {
        std::vector<std::string> found;
        std::error_code error;
        for (auto entry = fs::recursive_directory_iterator(top, fs::directory_options::skip_permission_denied, error);
             entry != fs::end(entry); entry.increment(error)) {
            if (entry->path().filename().string().find(stem) != std::string::npos)
                found.push_back(entry->path().string());
        }
        return found;
    }

    // Every file below the test's folder, but the bridge's log and wine's
    // own files.
    std::vector<std::string> files() const
    {
        return test_support::files_below(
            folder(), [](const std::string& name) { return name == "pipe_bridge.log" || name.starts_with("wine-"); });
    }
};

TEST_P(wine_names, names_windows_takes_beyond_the_folder_are_refused_and_nothing_outside_is_touched)
{
    const fs::path drive_c = fs::path(TARVIK_WINE_PREFIX) / "drive_c";
    const std::string win_ini = test_support::read_file(drive_c / "windows" / "win.ini");
    ASSERT_FALSE(win_ini.empty());
    const std::string stem = "tvnames-" + pipe_name();
    const std::string z_folder = "Z:" + test_support::backslashed(folder());
    fs::create_directories(path_of("session/sub"));
    write_file("SECRET.TXT", "private");
    write_file("session/OWN.TXT", "shared");
    const std::vector<std::string> before = files();

    program_tests::refused_names names;
    names.pulled = {
        "C:\\windows\\win.ini", "C:/windows/win.ini", "c:windows\\win.ini", "C:..\\windows\\win.ini",
        "Z:\\etc\\hostname", z_folder + "\\SECRET.TXT", "D:secret.txt", "OWN.TXT::$DATA", "OWN.TXT:x",
        "OWN.TXT.", "OWN.TXT ", "COM1", "AUX", "CON", "con.txt", "NUL", "CONIN$", "LPT1", "sub\\nul",
        "COM\xB9", "..\\SECRET.TXT",
    };
    names.pushed = {
        "C:\\" + stem + ".txt", "C:/" + stem + "-slash.txt", "C:" + stem + "-drive.txt",
        "C:..\\" + stem + "-parent.txt",
        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\" + stem + ".bat",
        "D:" + stem + "-d.txt", z_folder + "\\" + stem + "-z.txt", "Z:\\tmp\\" + stem + "-tmp.txt",
        "C:\\windows\\win.ini", stem + "-stream.txt:evil", stem + "-data.txt::$DATA", stem + "-dot.txt.",
        stem + "-space.txt ", "NUL", "PRN", "sub\\CON", "LPT\xC2\xB2.txt", "..\\" + stem + "-up.txt",
    };
    names.push_data = "rem from the host\r\n";
    tarvik_host::transfer_report good_push;
    tarvik_host::pull_report good_pull;
    start_host([&](host_session& host) {
        names.run(host);
        good_push = push_named(host, "sub\\IN.TXT", "from the host");
        good_pull = pull_named(host, "OWN.TXT");
    });
    test_support::program_options options;
    options.working_directory = path_of("session");
    auto client = run_exe(program().exe, {pipe_argument()}, options);
    EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
    ASSERT_TRUE(wait_host());

    names.expect_refused(client->output());
    EXPECT_EQ(good_push.end, transfer_end::acked) << describe(good_push);
    EXPECT_EQ(good_pull.end, transfer_end::acked) << describe(good_pull);
    EXPECT_EQ(good_pull.data, "shared");

    std::vector<std::string> expected = before;
    expected.push_back("session/sub/IN.TXT");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected) << "only the good name made a file";
    EXPECT_EQ(test_support::read_file(drive_c / "windows" / "win.ini"), win_ini);
    EXPECT_FALSE(fs::exists(drive_c / "windows" / "$in.ini"));  // tarvik's renaming of win.ini
    std::vector<std::string> strays = files_named(drive_c, stem);
    if (fs::exists("/tmp/" + stem + "-tmp.txt"))
        strays.push_back("/tmp/" + stem + "-tmp.txt");
    EXPECT_TRUE(strays.empty()) << "written outside the folder: " << strays.front();
    strays.push_back((drive_c / "windows" / "$in.ini").string());
    for (const std::string& stray : strays)
        fs::remove(stray);  // a failed run leaves nothing in the shared prefix
}

INSTANTIATE_TEST_SUITE_P(both, wine_names, testing::Values(&tarvik_exe(), &tarvik2_exe()),
                         [](const testing::TestParamInfo<const windows_program*>& info) {
                             return std::string(info.param->name);
                         });

}  // namespace
}  // namespace wine_tests
