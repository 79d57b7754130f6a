// REP (ESC [ n b) in a code-page program's output, written out as the
// characters it stands for, whatever the writes it is split between.
#include "host/repeat_expander.h"

#include "host/transcript.h"

#include <gtest/gtest.h>

#include <string>

using tarvik_host::repeat_expander;
using tarvik_host::show_bytes;

TEST(repeat_expander, writes_out_each_repeat_and_passes_every_other_byte)
{
    struct expand_case {
        const char* name;
        std::string output;
        std::string shown;
    };
    const expand_case cases[] = {
        {"a letter", "x\x1b[5by", "xxxxxxy"},
        {"a code-page line", "\xda\xc4\x1b[27b\xbf", "\xda" + std::string(28, '\xc4') + "\xbf"},
        {"no count is one", "-\x1b[b", "--"},
        {"0 is one", "-\x1b[0b", "--"},
        {"colours between", "\xc4\x1b[0;10m\x1b[2b", "\xc4\x1b[0;10m\xc4\xc4"},
        {"a control is no character", "q\r\x1b[2b", "q\rqq"},
        {"nothing before", "\x1b[3bx", "\x1b[3bx"},
        {"two parameters", "x\x1b[1;2b", "x\x1b[1;2b"},
        {"other sequences", "\x1b[2J\x1b[1;1H\x1b(B\x1b" "7", "\x1b[2J\x1b[1;1H\x1b(B\x1b" "7"},
        {"a byte out of place", "x\x1b[2\nb", "x\x1b[2\nb"},
        {"a bounded count", "=\x1b[99999b", std::string(repeat_expander::most + 1, '=')},
    };
    for (const auto& c : cases) {
        repeat_expander whole;
        EXPECT_EQ(show_bytes(whole.expand(c.output)), show_bytes(c.shown)) << c.name;
        // Split after every byte.
        repeat_expander bytewise;
        std::string joined;
        for (char byte : c.output)
            joined += bytewise.expand(std::string(1, byte));
        EXPECT_EQ(show_bytes(joined), show_bytes(c.shown)) << c.name << ", a byte at a time";
    }
}
