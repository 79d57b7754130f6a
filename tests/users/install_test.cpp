// Installing: `cmake --install` into a prefix of the test's own, the manual
// pages as man renders them, and the Debian package that CPack makes,
// installed into and purged from a root folder of the test's own (the
// machine's own package database is only read).
#include "scratch_folder.h"
#include "user_tools.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

using namespace users_test;
namespace fs = std::filesystem;

namespace {

const char* const programs[] = {"tarvik", "tarvik2", "tarvik-host"};

command_result run(const std::vector<std::string>& line, const fs::path& directory = {})
{
    command_options options;
    options.working_directory = directory;
    options.environment = {{"PATH", std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin") +
                                        ":/usr/sbin:/sbin"}};
    return run_command(line, options);
}

std::string collapse_blanks(const std::string& text)
{
    std::string result;
    for (char c : text) {
        bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
        if (blank && (result.empty() || result.back() == ' '))
            continue;
        result += blank ? ' ' : c;
    }
    while (!result.empty() && result.back() == ' ')
        result.pop_back();
    return result;
}

// A manual page as plain text: no bold or underline, no hyphenation, lines
// long enough that no message is broken.
std::string render(const fs::path& page)
{
    auto result = run({"groff", "-man", "-Tascii", "-rLL=2000n", "-rHY=0", "-P-c", "-P-b", "-P-o", "-P-u", page.string()});
    return result.status == 0 ? collapse_blanks(result.output) : std::string();
}

// The C string literals of a source file that it shows to the user, each
// with the literals that follow it joined on, their escapes undone. Texts
// that go nowhere (the discarding status writers) and literals that are no
// message are left out.
std::vector<std::string> shown_texts(const fs::path& source)
{
    std::string code = read_file(source);
    std::vector<std::string> texts;
    size_t i = 0;
    while ((i = code.find('"', i)) != std::string::npos) {
        size_t line_start = code.rfind('\n', i);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        std::string before = code.substr(line_start, i - line_start);
        if (before.find("'") != std::string::npos && before.back() == '\'') {
            ++i;  // the character '"'
            continue;
        }
        std::string text;
        size_t end = i;
        for (;;) {
            size_t j = end + 1;
            for (; j < code.size() && code[j] != '"'; ++j) {
                if (code[j] != '\\') {
                    text += code[j];
                    continue;
                }
                char next = code[++j];
                text += next == 'r' || next == 'n' ? ' ' : next == '0' ? '\0' : next;
                if (next == '0')
                    j += 2;  // \033
            }
            end = j;
            size_t following = code.find_first_not_of(" \t\r\n", end + 1);
            if (following == std::string::npos || code[following] != '"')
                break;
            end = following;
        }
        i = end + 1;
        // What the statement does with it: the text on the line before it,
        // or the line above for a literal that starts a line.
        std::string context = before;
        if (context.find_first_not_of(" \t") == std::string::npos && line_start > 1) {
            size_t above = code.rfind('\n', line_start - 2);
            context = code.substr(above == std::string::npos ? 0 : above + 1, line_start - (above + 1));
        }
        bool hidden = false;
        for (const char* word : {"#include", "//", "status_line", "status_text", "find_text", "write_console",
                                 "xfer_buffer", "CLEAR_SCREEN"})
            hidden = hidden || context.find(word) != std::string::npos;
        size_t letters = 0;
        for (char c : text)
            letters += std::isalpha(static_cast<unsigned char>(c)) ? 1 : 0;
        if (!hidden && letters >= 3 && text.find('\0') == std::string::npos)
            texts.push_back(collapse_blanks(text));
    }
    return texts;
}

// A message as a pattern: its printf conversions stand for one word.
std::regex message_pattern(const std::string& text)
{
    std::string pattern;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            size_t j = i + 1;
            while (j < text.size() && text[j] == 'l')
                ++j;
            if (j < text.size() && (text[j] == 'u' || text[j] == 's')) {
                pattern += "\\S+";
                i = j;
                continue;
            }
        }
        if (std::string("\\^$.|?*+()[]{}").find(text[i]) != std::string::npos)
            pattern += '\\';
        pattern += text[i];
    }
    return std::regex(pattern);
}

std::vector<fs::path> sources_of(const std::string& program)
{
    std::vector<fs::path> files;
    for (const fs::path& folder : {fs::path(TARVIK_SOURCE_DIR) / "client_core", fs::path(TARVIK_SOURCE_DIR) / program}) {
        for (const auto& entry : fs::directory_iterator(folder)) {
            auto extension = entry.path().extension();
            if (entry.is_regular_file() && (extension == ".cpp" || extension == ".h"))
                files.push_back(entry.path());
        }
    }
    return files;
}

}  // namespace

TEST(install, puts_the_programs_and_their_manual_pages_under_the_prefix)
{
    test_support::scratch_folder folder;
    fs::path prefix = folder.path() / "prefix";
    auto installed = run({TARVIK_CMAKE, "--install", TARVIK_BUILD_DIR, "--prefix", prefix.string()});
    ASSERT_EQ(installed.status, 0) << installed.output;

    for (const char* program : programs) {
        fs::path binary = prefix / "bin" / program;
        ASSERT_TRUE(fs::exists(binary)) << binary;
        EXPECT_NE(fs::status(binary).permissions() & fs::perms::others_exec, fs::perms::none) << binary;
        fs::path page = prefix / "share/man/man1" / (std::string(program) + ".1.gz");
        ASSERT_TRUE(fs::exists(page)) << page;
        auto unpacked = run({"gzip", "-dc", page.string()});
        EXPECT_EQ(unpacked.output, read_file(fs::path(TARVIK_SOURCE_DIR) / "man" / (std::string(program) + ".1")));
    }

    // The installed programs run from there.
    auto help = run({(prefix / "bin/tarvik-host").string(), "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("serve NAME"), std::string::npos) << help.output;
    for (const char* program : {"tarvik", "tarvik2"}) {
        auto bare = run({(prefix / "bin" / program).string()});
        EXPECT_EQ(bare.status, 1) << program;
        EXPECT_NE(bare.output.find("pipename"), std::string::npos) << bare.output;
    }
}

TEST(manual_pages, render_without_warnings_and_tell_every_message)
{
    if (!find_tool("groff"))
        GTEST_SKIP() << "groff is not installed (Debian package groff-base)";
    fs::path pages = fs::path(TARVIK_SOURCE_DIR) / "man";
    for (const char* program : programs) {
        auto lint = run({"groff", "-man", "-ww", "-z", "-Tutf8", (pages / (std::string(program) + ".1")).string()});
        EXPECT_EQ(lint.status, 0) << program;
        EXPECT_EQ(lint.output, "") << program;
    }

    for (const char* program : {"tarvik", "tarvik2"}) {
        std::string page = render(pages / (std::string(program) + ".1"));
        ASSERT_FALSE(page.empty()) << program;
        size_t checked = 0;
        for (const auto& source : sources_of(program)) {
            for (const auto& text : shown_texts(source)) {
                ++checked;
                EXPECT_TRUE(std::regex_search(page, message_pattern(text)))
                    << program << "(1) does not show the message \"" << text << "\" of " << source.filename();
            }
        }
        EXPECT_GT(checked, 25u) << "the sources' messages were not found";
    }

    // tarvik-host(1) names every mode and option that --help names.
    std::string page = render(pages / "tarvik-host.1");
    auto help = run({TARVIK_HOST_BINARY, "--help"});
    std::set<std::string> words;
    std::regex option("--[a-z][a-z-]+");
    for (auto it = std::sregex_iterator(help.output.begin(), help.output.end(), option); it != std::sregex_iterator();
         ++it)
        words.insert(it->str());
    for (const char* mode : {"demo", "serve", "send-file", "recv-file", "stream", "keys"})
        words.insert(std::string("tarvik-host ") + mode);
    EXPECT_GT(words.size(), 10u);
    for (const auto& word : words)
        EXPECT_NE(page.find(word), std::string::npos) << "tarvik-host(1) does not name " << word;
}

TEST(manual_pages, name_the_version_of_the_package)
{
    for (const char* program : programs) {
        std::string page = read_file(fs::path(TARVIK_SOURCE_DIR) / "man" / (std::string(program) + ".1"));
        std::string header = page.substr(0, page.find('\n'));
        EXPECT_NE(header.find(std::string("\"tarvik ") + TARVIK_VERSION + "\""), std::string::npos)
            << program << ": " << header;
    }
}

TEST(debian_package, builds_installs_into_a_root_and_purges_cleanly)
{
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps"}) {
        if (!find_tool(tool) && !find_tool(std::string("/usr/bin/") + tool))
            GTEST_SKIP() << tool << " is not installed (Debian packages dpkg, dpkg-dev)";
    }
    test_support::scratch_folder folder;
    fs::path out = folder.path() / "package";
    auto packed = run({TARVIK_CPACK, "--config", std::string(TARVIK_BUILD_DIR) + "/CPackConfig.cmake", "-G", "DEB",
                       "-B", out.string()});
    ASSERT_EQ(packed.status, 0) << packed.output;
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(out)) {
        if (entry.path().extension() == ".deb")
            deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << packed.output;

    auto field = [&](const char* name) {
        auto got = run({"dpkg-deb", "--field", deb.string(), name});
        return collapse_blanks(got.output);
    };
    EXPECT_EQ(field("Package"), "tarvik");
    // The version of project(VERSION), in the package and its name.
    EXPECT_EQ(field("Version"), TARVIK_VERSION);
    EXPECT_EQ(deb.filename().string().rfind(std::string("tarvik_") + TARVIK_VERSION + "_", 0), 0u) << deb;
    EXPECT_NE(field("Description"), "");

    auto contents = run({"dpkg-deb", "--contents", deb.string()});
    for (const char* program : programs) {
        EXPECT_NE(contents.output.find(std::string("./usr/bin/") + program + "\n"), std::string::npos) << contents.output;
        EXPECT_NE(contents.output.find(std::string("./usr/share/man/man1/") + program + ".1.gz\n"), std::string::npos)
            << contents.output;
    }

    // Every dependency is met on this machine (its package database is
    // only read here).
    std::string depends = field("Depends");
    ASSERT_NE(depends, "");
    std::stringstream list(depends);
    std::regex dependency(R"(^\s*([a-z0-9.+-]+)(?::\S+)?\s*(?:\(\s*(<<|<=|=|>=|>>)\s*([^)\s]+)\s*\))?\s*$)");
    for (std::string item; std::getline(list, item, ',');) {
        bool met = false;
        std::stringstream choices(item);
        for (std::string choice; std::getline(choices, choice, '|') && !met;) {
            std::smatch parts;
            ASSERT_TRUE(std::regex_match(choice, parts, dependency)) << choice;
            auto version = run({"dpkg-query", "-W", "-f=${Version}", parts[1].str()});
            if (version.status != 0 || version.output.empty())
                continue;
            met = !parts[2].matched ||
                  run({"dpkg", "--compare-versions", version.output, parts[2].str(), parts[3].str()}).status == 0;
        }
        EXPECT_TRUE(met) << "unmet dependency: " << item;
    }

    // Installed into a root of its own, with a package database of its own.
    fs::path root = folder.path() / "root";
    fs::path admin = root / "var/lib/dpkg";
    for (const char* part : {"info", "updates", "triggers"})
        fs::create_directories(admin / part);
    write_file(admin / "status", "");
    write_file(admin / "available", "");
    std::vector<std::string> dpkg = {"dpkg", "--root=" + root.string(), "--log=" + (folder.path() / "dpkg.log").string(),
                                     "--force-depends"};
    if (::geteuid() != 0)
        dpkg.push_back("--force-not-root");
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> line = dpkg;
        line.insert(line.end(), more.begin(), more.end());
        return run(line);
    };
    auto install = with({"--install", deb.string()});
    ASSERT_EQ(install.status, 0) << install.output;
    auto state = with({"--status", "tarvik"});
    EXPECT_NE(state.output.find("Status: install ok installed"), std::string::npos) << state.output;
    for (const char* program : programs)
        EXPECT_TRUE(fs::exists(root / "usr/bin" / program)) << program;
    auto help = run({(root / "usr/bin/tarvik-host").string(), "--help"});
    EXPECT_EQ(help.status, 0) << help.output;
    auto page = run({"gzip", "-dc", (root / "usr/share/man/man1/tarvik2.1.gz").string()});
    EXPECT_EQ(page.output, read_file(fs::path(TARVIK_SOURCE_DIR) / "man/tarvik2.1"));

    auto purge = with({"--purge", "tarvik"});
    ASSERT_EQ(purge.status, 0) << purge.output;
    state = with({"--status", "tarvik"});
    EXPECT_EQ(state.output.find("install ok installed"), std::string::npos) << state.output;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto relative = fs::relative(entry.path(), root).string();
        if (relative != "var" && relative.rfind("var/lib", 0) != 0 && relative != "var/lib")
            left.push_back(relative);
    }
    EXPECT_TRUE(left.empty()) << "left behind: " << (left.empty() ? "" : left.front());
}
