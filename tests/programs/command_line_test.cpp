// The command line of the real tarvik and tarvik2: the options, which a
// first argument that begins with '-' is, and the names that are no name.
// The banner comes first on every path.
#include "program_fixture.h"

#include "host/transcript.h"

#include <string>
#include <vector>

namespace {

using program_tests::wait_limit;
using tarvik_host::show_bytes;

struct program {
    const char* binary;
    const char* name;  // as the manual page and the version line give it
    const char* word;  // as the syntax line gives it
    std::string banner;
};

const program PROGRAMS[] = {
    {TARVIK_BINARY, "tarvik", "TARVIK",
     "\r\nTARVIK version 1.01C\r\nTerminal client for named-pipe hosts, single-task edition\r\n\r\n"},
    {TARVIK2_BINARY, "tarvik2", "TARVIK2",
     "\r\nTARVIK2 version 1.00C\r\nTerminal client for named-pipe hosts, two-thread edition\r\n\r\n"},
};

std::string syntax_text(const program& p)
{
    return std::string("Syntax:  ") + p.word + "  pipename\r\n\r\n"
           " where:  \"pipename\" is in the format of \\\\SERVER\\PIPE\\pipename\r\n"
           "\r\n\r\n";
}

class command_line : public program_tests::program_fixture {};

TEST_F(command_line, options_are_told_after_the_banner_and_a_name_that_is_none_gets_the_syntax)
{
    write_file("-motd", "Welcome.\r\n");
    struct line_case {
        std::vector<std::string> arguments;
        int status;
        // What follows the banner; $S stands for the syntax text, $P for
        // the program's name.
        std::string shown;
    };
    const line_case cases[] = {
        {{"--help"}, 0, "$S" "Options: -h, --help this text; -V, --version the version. Manual: man $P\r\n"},
        {{"-h", "\\\\.\\PIPE\\ignored"}, 0,
         "$S" "Options: -h, --help this text; -V, --version the version. Manual: man $P\r\n"},
        {{"--version"}, 0, "$P " TARVIK_VERSION "\r\n"},
        {{"-V"}, 0, "$P " TARVIK_VERSION "\r\n"},
        {{""}, 1, "$S"},
        {{"", "\\\\.\\PIPE\\ignored"}, 1, "$S"},
        {{"-motd"}, 1, "Unknown option \"-motd\"\r\n$S"},
        {{"--"}, 1, "Unknown option \"--\"\r\n$S"},
        // A path that begins with '-' is named with its folder.
        {{"./-motd"}, 1, "Error 2 opening named pipe \"./-motd\"\r\n\r\n"},
    };
    for (const auto& p : PROGRAMS) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(p.name) + " " + testing::PrintToString(c.arguments));
            std::string expected;
            for (size_t i = 0; i < c.shown.size(); ++i) {
                if (c.shown.compare(i, 2, "$S") == 0)
                    expected += syntax_text(p), ++i;
                else if (c.shown.compare(i, 2, "$P") == 0)
                    expected += p.name, ++i;
                else
                    expected += c.shown[i];
            }
            auto client = run(p.binary, c.arguments);
            EXPECT_EQ(client->wait_exit(wait_limit), c.status);
            EXPECT_EQ(show_bytes(client->output()), show_bytes(p.banner + expected));
            EXPECT_TRUE(client->terminal_restored());
        }
    }
}

}  // namespace
