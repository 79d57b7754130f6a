// tarvik2.exe under wine: the host's bytes with tarvik2's lead-in rules,
// keys typed into wine's console as they come, both directions of one pipe
// at once, and standard input redirected.
#include "wine_fixture.h"
#include "windows_programs.h"

#include "host/stream_pattern.h"
#include "host/xfer_frames.h"
#include "host/transcript.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace wine_tests {
namespace {

using tarvik_host::host_session;
using tarvik_host::show_bytes;
using test_support::program_run;
using test_support::standard_input;

class wine_tarvik2 : public wine_fixture {
protected:
    std::string connected() const { return tarvik2_exe().banner + PIPE_CONNECTED; }
    std::unique_ptr<program_run> start_client(test_support::program_options options = {})
    {
        return run_exe(tarvik2_exe().exe, {pipe_argument()}, std::move(options));
    }
};

TEST_F(wine_tarvik2, host_bytes_are_shown_exactly_with_the_leadin_rules)
{
    const std::string from_host = std::string("A\x0c" "B") + "\xff\x01" + "\xff\x0c" + "\xff\x41" + "\xff\xff\x02" +
                                  std::string("\x00\x1b[1m\x80\xfe", 7);
    const std::string shown = std::string("A\x1b[2JB") + "\x02" + std::string("\x00\x1b[1m\x80\xfe", 7);
    EXPECT_EQ(show_bytes(output_for(tarvik2_exe().exe, from_host)), show_bytes(connected() + shown + BROKEN_PIPE));
}

TEST_F(wine_tarvik2, typed_keys_reach_the_host_translated)
{
    const std::vector<typed_key> keys = {
        {"letters and digits", "aZ9"}, {"Home", "\x1b[H"},          {"Up", "\x1b[A"},
        {"F1, dropped", "\x1bOP"},     {"a letter after F1", "x"},   {"Ctrl+Left", "\x1b[1;5D"},
        {"Insert", "\x1b[2~"},         {"Enter", "\r"},              {"e acute", "\xc3\xa9"},
        {"Ctrl-A", "\x01"},            {"Ctrl+Home, dropped", "\x1b[1;5H"}, {"alpha", "\xce\xb1"},
        {"the end", "."},
    };
    // e acute is 0x82 in the console's input code page (437), alpha 0xE0:
    // a character, not a grey key.
    const std::string to_host = "aZ9\x11\x17x\x11\x02\r\x82\x01\xe0.";
    std::string got;
    start_host([&](host_session& host) {
        host.write("ready");
        got = host.read_exact(to_host.size(), wait_limit).bytes;
    });
    auto client = start_client();
    ASSERT_TRUE(client->wait_for_output(connected() + "ready")) << show_bytes(client->output());
    type_keys(*client, keys);
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    EXPECT_TRUE(wait_host());
    EXPECT_EQ(show_bytes(got), show_bytes(to_host));
}

// The pipe thread waits in a read the whole time while the keyboard thread
// writes: on a synchronous handle each write would wait for that read.
TEST_F(wine_tarvik2, keys_and_a_long_stream_cross_one_pipe_at_the_same_time)
{
    const std::size_t stream_size = 4 << 20;
    const std::string stream = tarvik_host::stream_pattern(0, stream_size);
    const std::string end_text = "\r\n-- end of stream --\r\n";
    const std::string keys = "The quick brown fox jumps over 0123456789";  // 40 keys
    std::string keys_at_host;
    start_host([&](host_session& host) {
        EXPECT_TRUE(host.write(stream)) << to_string(host.last_write_status());
        EXPECT_TRUE(host.write(end_text));
        keys_at_host = host.read_exact(keys.size(), wait_limit).bytes;
        host.write("keys done\r\n");
    });
    auto client = start_client();
    ASSERT_TRUE(client->wait_for_output(connected())) << show_bytes(client->output());
    for (std::size_t k = 0; k < keys.size(); ++k) {
        std::size_t shown = connected().size() + (k + 1) * (stream_size / (keys.size() + 1));
        ASSERT_TRUE(client->wait_for_output_size(shown, wait_limit)) << "key " << k;
        client->type(keys.substr(k, 1));
    }
    EXPECT_TRUE(client->wait_for_output("keys done\r\n", wait_limit));
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    ASSERT_TRUE(wait_host());
    EXPECT_EQ(show_bytes(keys_at_host), show_bytes(keys));
    const std::string& output = client->output();
    const std::string expected = connected() + stream + end_text + "keys done\r\n" + BROKEN_PIPE;
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "first difference at "
                                    << std::mismatch(output.begin(), output.end(), expected.begin(), expected.end())
                                               .first -
                                           output.begin();
}

// The critical section of a transfer holds the keyboard thread: a key typed
// in the middle reaches the host after the transfer's last control byte.
TEST_F(wine_tarvik2, a_key_typed_during_a_transfer_arrives_after_its_last_control_byte)
{
    namespace wire = tarvik_host::wire;
    const std::string received = "part one, part two";
    std::string during;
    std::string after;
    program_tests::event paused;
    program_tests::event typed;
    start_host([&](host_session& host) {
        after += static_cast<char>(host.read_byte(wait_limit).value);  // a key before the transfer
        auto take = [&] { during += host.read_exact(1, wait_limit).bytes; };
        host.write("\xff\x02");
        take();  // ENQ
        host.write(tarvik_host::encode_frame(wire::soh, "IN.DAT"));
        take();
        host.write(tarvik_host::encode_frame(wire::stx, received.substr(0, 10)));
        take();
        paused.set();
        typed.wait();
        host.write(tarvik_host::encode_frame(wire::stx, received.substr(10)));
        take();
        host.write(tarvik_host::encode_frame(wire::etx, std::to_string(received.size())));
        take();  // the last control byte
        after += static_cast<char>(host.read_byte(wait_limit).value);
    });
    auto client = start_client();
    ASSERT_TRUE(client->wait_for_output(connected())) << show_bytes(client->output());
    client->type("s");
    ASSERT_TRUE(paused.wait());
    client->type("k");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // time for a key that slipped through
    typed.set();
    EXPECT_EQ(client->wait_exit(wait_limit), 0);
    ASSERT_TRUE(wait_host());
    const std::string ack(1, static_cast<char>(wire::ack));
    EXPECT_EQ(show_bytes(during), show_bytes("\x05" + ack + ack + ack + ack));
    EXPECT_EQ(after, "sk");
    EXPECT_EQ(read_file("IN.DAT"), received);
}

TEST_F(wine_tarvik2, redirected_standard_input_is_sent_untranslated)
{
    const std::string input("ab\x00\xe0\x1b[H.", 8);
    const std::string to_host("ab\r\xe0\x1b[H.", 8);  // a 0 byte goes as a carriage return
    for (standard_input kind : {standard_input::file, standard_input::pipe}) {
        SCOPED_TRACE(kind == standard_input::file ? "a file" : "a pipe");
        std::string got;
        start_host([&](host_session& host) { got = host.read_exact(to_host.size(), wait_limit).bytes; });
        test_support::program_options options;
        options.input = kind;
        options.input_bytes = input;
        auto client = start_client(options);
        EXPECT_EQ(client->wait_exit(wait_limit), 0);
        ASSERT_TRUE(wait_host());
        EXPECT_EQ(show_bytes(got), show_bytes(to_host));
        end_host();
    }
}

}  // namespace
}  // namespace wine_tests
