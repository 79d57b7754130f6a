// tarvik.exe under wine: the host's bytes with tarvik's lead-in rules, and
// keys typed into wine's console, read when the host asks for one.
#include "wine_fixture.h"
#include "windows_programs.h"

#include "host/transcript.h"

#include <string>
#include <vector>

namespace wine_tests {
namespace {

using tarvik_host::host_session;
using tarvik_host::show_bytes;

class wine_tarvik : public wine_fixture {
protected:
    std::string connected() const { return tarvik_exe().banner + PIPE_CONNECTED; }
};

std::string every_byte_but_form_feed_and_leadin()
{
    std::string bytes;
    for (int b = 0; b < 0xFF; ++b) {
        if (b != 0x0C)
            bytes += static_cast<char>(b);
    }
    return bytes;
}

TEST_F(wine_tarvik, host_bytes_are_shown_exactly_with_the_leadin_rules)
{
    struct part {
        std::string from_host;
        std::string shown;
    };
    const part parts[] = {
        {"form feed: a\x0c" "b", "form feed: a\x1b[2Jb"},
        {" letter after the lead-in: \xff\x41", " letter after the lead-in: A"},
        {" lead-in twice: \xff\xff", " lead-in twice: \xff"},
        {" form feed after the lead-in: \xff\x0c", " form feed after the lead-in: \x1b[2J"},
        {std::string(" NUL after the lead-in: \xff\x00", 26), std::string(" NUL after the lead-in: \x00", 25)},
        {" unknown commands: \xff\x04x\xff\x80", " unknown commands: \x04x\x80"},
        {every_byte_but_form_feed_and_leadin(), every_byte_but_form_feed_and_leadin()},
    };
    std::string from_host;
    std::string shown;
    for (const part& p : parts) {
        from_host += p.from_host;
        shown += p.shown;
    }
    EXPECT_EQ(show_bytes(output_for(tarvik_exe().exe, from_host)), show_bytes(connected() + shown + BROKEN_PIPE));
}

// Keys typed into the console before and after the host asks: each request
// takes the next key that gives a byte.
TEST_F(wine_tarvik, typed_keys_answer_the_host_requests_translated)
{
    const std::vector<typed_key> keys = {
        {"Home", "\x1b[H"},       {"Up", "\x1b[A"},         {"F1, which gives no byte", "\x1bOP"},
        {"a letter", "a"},        {"Ctrl+Left", "\x1b[1;5D"}, {"Delete", "\x1b[3~"},
        {"Enter", "\r"},          {"e acute", "\xc3\xa9"},  {"Alt+A, which gives no byte", "\x1b" "a"},
        {"Ctrl+Home, which gives no byte", "\x1b[1;5H"},     {"Page Down", "\x1b[6~"},
    };
    // e acute is 0x82 in the console's input code page (437).
    const std::string answers = "\x11\x17" "a\x11\x07\r\x82\x06";
    std::string answered;
    start_host([&](host_session& host) {
        host.write("ready");
        for (std::size_t i = 0; i < answers.size(); ++i) {
            tarvik_host::byte_read key = host.request_key(wait_limit);
            if (!key.ok())
                break;
            answered += static_cast<char>(key.value);
        }
    });
    auto client = run_exe(tarvik_exe().exe, {pipe_argument()});
    ASSERT_TRUE(client->wait_for_output(connected() + "ready")) << show_bytes(client->output());
    type_keys(*client, keys);
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_TRUE(wait_host());
    EXPECT_EQ(show_bytes(answered), show_bytes(answers));
    EXPECT_EQ(show_bytes(client->output()), show_bytes(connected() + "ready" + BROKEN_PIPE));
}

}  // namespace
}  // namespace wine_tests
