// The file names a host gives tarvik.exe and tarvik2.exe under wine: every
// name that Windows would take beyond the client's folder (a drive, wine's
// Z: drive onto the whole Linux file system, a stream, a device, a name
// Windows trims) is refused with CAN in both directions, and the prefix's
// file system shows that nothing outside the folder was read or written.
#include "wine_fixture.h"
#include "windows_programs.h"

#include "files.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/transcript.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace wine_tests {
namespace {

namespace fs = std::filesystem;
using tarvik_host::host_session;
using tarvik_host::show_bytes;
using tarvik_host::transfer_end;

std::string refusal(const std::string& name)
{
    return "\r\n<< File name \"" + name + "\" is outside the current folder: refused >>\r\n\r\n";
}

std::string backslashes(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
}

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
        std::vector<std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder())) {
            std::string name = fs::relative(entry.path(), folder()).string();
            if (entry.is_regular_file() && name != "pipe_bridge.log" && !name.starts_with("wine-"))
                found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_P(wine_names, names_windows_takes_beyond_the_folder_are_refused_and_nothing_outside_is_touched)
{
    const fs::path drive_c = fs::path(TARVIK_WINE_PREFIX) / "drive_c";
    const std::string win_ini = test_support::read_file(drive_c / "windows" / "win.ini");
    ASSERT_FALSE(win_ini.empty());
    const std::string stem = "tvnames-" + pipe_name();
    const std::string z_folder = "Z:" + backslashes(folder());
    fs::create_directories(path_of("session/sub"));
    write_file("SECRET.TXT", "private");
    write_file("session/OWN.TXT", "shared");
    const std::vector<std::string> before = files();

    const std::vector<std::string> pulled = {
        "C:\\windows\\win.ini", "C:/windows/win.ini", "c:windows\\win.ini", "C:..\\windows\\win.ini",
        "Z:\\etc\\hostname", z_folder + "\\SECRET.TXT", "D:secret.txt", "OWN.TXT::$DATA", "OWN.TXT:x",
        "OWN.TXT.", "OWN.TXT ", "COM1", "AUX", "CON", "con.txt", "NUL", "CONIN$", "LPT1", "sub\\nul",
        "COM\xB9", "..\\SECRET.TXT",
    };
    const std::vector<std::string> pushed = {
        "C:\\" + stem + ".txt", "C:/" + stem + "-slash.txt", "C:" + stem + "-drive.txt",
        "C:..\\" + stem + "-parent.txt",
        "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\" + stem + ".bat",
        "D:" + stem + "-d.txt", z_folder + "\\" + stem + "-z.txt", "Z:\\tmp\\" + stem + "-tmp.txt",
        "C:\\windows\\win.ini", stem + "-stream.txt:evil", stem + "-data.txt::$DATA", stem + "-dot.txt.",
        stem + "-space.txt ", "NUL", "PRN", "sub\\CON", "LPT\xC2\xB2.txt", "..\\" + stem + "-up.txt",
    };
    std::vector<tarvik_host::pull_report> pulls;
    std::vector<tarvik_host::transfer_report> pushes;
    tarvik_host::transfer_report good_push;
    tarvik_host::pull_report good_pull;
    start_host([&](host_session& host) {
        for (const std::string& name : pulled) {
            tarvik_host::pull_options pull;
            pull.name = name;
            pulls.push_back(tarvik_host::pull_file(host, pull));
        }
        for (const std::string& name : pushed) {
            tarvik_host::push_options push;
            push.name = name;
            push.data = "rem from the host\r\n";
            pushes.push_back(tarvik_host::push_file(host, push));
        }
        tarvik_host::push_options push;
        push.name = "sub\\IN.TXT";
        push.data = "from the host";
        good_push = tarvik_host::push_file(host, push);
        tarvik_host::pull_options pull;
        pull.name = "OWN.TXT";
        good_pull = tarvik_host::pull_file(host, pull);
    });
    test_support::program_options options;
    options.working_directory = path_of("session");
    auto client = run_exe(program().exe, {pipe_argument()}, options);
    EXPECT_EQ(client->wait_exit(wait_limit), 0) << show_bytes(client->output());
    ASSERT_TRUE(wait_host());

    const std::string& output = client->output();
    ASSERT_EQ(pulls.size(), pulled.size());
    ASSERT_EQ(pushes.size(), pushed.size());
    for (std::size_t i = 0; i < pulled.size(); ++i) {
        SCOPED_TRACE(show_bytes(pulled[i]));
        EXPECT_EQ(pulls[i].end, transfer_end::client_cancelled) << describe(pulls[i]);
        EXPECT_EQ(pulls[i].data, "");
        EXPECT_NE(output.find(refusal(pulled[i])), std::string::npos) << show_bytes(output);
    }
    for (std::size_t i = 0; i < pushed.size(); ++i) {
        SCOPED_TRACE(show_bytes(pushed[i]));
        EXPECT_EQ(pushes[i].end, transfer_end::client_cancelled) << describe(pushes[i]);
        EXPECT_NE(output.find(refusal(pushed[i])), std::string::npos) << show_bytes(output);
    }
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
