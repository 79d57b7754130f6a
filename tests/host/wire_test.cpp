// The host's bytes on the wire and its small helpers: frames, size texts,
// pipe paths and names, the stream pattern and the transcript.
#include "host/pipe_path.h"
#include "host/stream_pattern.h"
#include "host/transcript.h"
#include "host/xfer_frames.h"

#include "scratch_folder.h"
#include "test_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace tarvik_host;
using namespace std::string_literals;

TEST(host_wire, frames_match_the_documented_layout)
{
    EXPECT_EQ(frame_checksum("abc"), 0x26);
    EXPECT_EQ(frame_checksum(""), 0x00);
    EXPECT_EQ(encode_frame(wire::soh, "abc"), "\x01\x03\x00" "abc" "\x26"s);
    EXPECT_EQ(encode_frame(wire::stx, ""), "\x02\x00\x00\x00"s);
    // A payload with a zero byte is sent and summed whole.
    EXPECT_EQ(encode_frame(wire::etx, "1\0002"s), "\x03\x03\x00" "1\0002" "\x63"s);

    std::string long_payload(0x0102, '\x01');
    std::string frame = encode_frame(wire::stx, long_payload);
    ASSERT_EQ(frame.size(), 0x0102u + 4);
    EXPECT_EQ(frame.substr(1, 2), "\x02\x01"s);  // low byte first
    EXPECT_EQ(static_cast<uint8_t>(frame.back()), 0x02);
    // Independent of the host: the tests' own encoder agrees.
    for (std::string payload : {""s, "DEMO.TXT"s, std::string(1023, '\xFF'), "\0\r\n%"s})
        EXPECT_EQ(encode_frame(wire::soh, payload), host_test::frame_bytes(host_test::SOH, payload));
}

TEST(host_wire, raw_frames_carry_any_length_payload_and_sum)
{
    raw_frame frame;
    frame.type = wire::stx;
    frame.length = 65535;
    frame.payload = "xyz";
    EXPECT_EQ(encode_frame(frame), "\x02\xFF\xFFxyz" + std::string(1, static_cast<char>(frame_checksum("xyz"))));
    frame.length = 1024;
    frame.checksum = 0x99;
    EXPECT_EQ(encode_frame(frame), "\x02\x00\x04xyz\x99"s);
    EXPECT_THROW(encode_frame(wire::stx, std::string(65536, 'a')), std::invalid_argument);
}

TEST(host_wire, size_text_is_plain_decimal_digits)
{
    EXPECT_EQ(parse_size_text("0"), 0u);
    EXPECT_EQ(parse_size_text("4294967296"), 4294967296u);
    for (const char* wrong : {"", " 12", "12 ", "+1", "-1", "1a", "99999999999999999999"})
        EXPECT_FALSE(parse_size_text(wrong)) << '"' << wrong << '"';
}

TEST(host_wire, socket_path_follows_tmpdir)
{
    test_support::scratch_folder folder;
    EXPECT_EQ(pipe_socket_path("bbs"), (folder.path() / "CoreFxPipe_bbs").string());
    // The name is taken byte for byte.
    EXPECT_EQ(pipe_socket_path("a b\\c"), (folder.path() / "CoreFxPipe_a b\\c").string());
    ::setenv("TMPDIR", "", 1);
    EXPECT_EQ(pipe_socket_path("bbs"), "/tmp/CoreFxPipe_bbs");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(pipe_socket_path("bbs"), "/tmp/CoreFxPipe_bbs");
}

TEST(host_wire, pipe_names_from_the_command_line)
{
    struct case_t {
        const char* given;
        const char* name;
    } cases[] = {
        {"bbs", "bbs"},
        {"\\\\.\\PIPE\\bbs", "bbs"},
        {"//./pipe/bbs", "bbs"},
        {"\\\\LOCALHOST\\Pipe\\a\\b", "a\\b"},
        {"\\\\.\\PIPE\\", ""},
        {"\\\\elsewhere\\PIPE\\bbs", ""},
        {"\\\\.\\PIPES\\bbs", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pipe_name_from_argument(c.given), c.name) << c.given;
}

TEST(host_wire, stream_pattern_is_lines_of_letters_and_digits)
{
    std::string first = stream_pattern(0, 160);
    EXPECT_EQ(first.substr(0, 10), "ABCDEFGHIJ");
    EXPECT_EQ(first.substr(78, 2), "\r\n");
    EXPECT_EQ(first.substr(80, 3), "BCD");  // each line starts one further on
    EXPECT_EQ(first.substr(158, 2), "\r\n");
    // Any piece equals the same range of the whole.
    std::string whole = stream_pattern(0, 20000);
    EXPECT_EQ(stream_pattern(12345, 777), whole.substr(12345, 777));
    EXPECT_EQ(whole.find_first_of("\x0C\xFF"), std::string::npos);
}

TEST(host_wire, transcript_keeps_order_and_slices)
{
    transcript record;
    record.add(direction::to_client, "\xFF\x02");
    record.add(direction::from_client, "\x05");
    record.add(direction::to_client, "ab");
    auto mark = record.here();
    record.add(direction::to_client, "c");
    record.add(direction::from_client, "\x06");
    ASSERT_EQ(record.entries().size(), 4u);  // "ab" and "c" share an entry
    EXPECT_EQ(record.sent(), "\xFF\x02" "abc");
    EXPECT_EQ(record.received(), "\x05\x06");
    transcript tail = record.since(mark);
    EXPECT_EQ(tail.entries(), (std::vector<transcript_entry>{{direction::to_client, "c"}, {direction::from_client, "\x06"}}));
    EXPECT_EQ(show_bytes("\x01\x03\x00" "abc" "\x07"s), "01 03 00 \"abc\" 07");
    EXPECT_EQ(show_transcript(tail), "host> \"c\"\nclient> 06\n");
}
