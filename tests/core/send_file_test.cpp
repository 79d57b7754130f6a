// Sending files to the reference host over a real socket.
#include "bytes.h"
#include "host/pull_file.h"
#include "host/xfer_frames.h"
#include "transfer.h"
#include "transfer_fixture.h"

namespace {

using namespace tarvik_host;
using test_support::pattern_bytes;

class sending_files : public test_support::transfer_fixture {
protected:
    static pull_options file(const std::string& name)
    {
        pull_options options;
        options.name = name;
        options.answer_timeout = std::chrono::seconds(10);
        return options;
    }
};

std::string progress(const std::vector<size_t>& totals)
{
    std::string text;
    for (size_t total : totals)
        text += "Bytes Sent: " + std::to_string(total) + "\r";
    return text;
}

struct good_case {
    size_t size;
    unsigned frames;
    std::vector<size_t> totals;  // the progress line, each time it is shown
};

TEST_F(sending_files, good_transfers_arrive_whole)
{
    const good_case cases[] = {
        {0, 0, {0}},
        {1, 1, {1, 1}},
        {256, 1, {256, 256}},
        {300, 2, {256, 300, 300}},
        {100000, 391, {}},
    };
    for (const good_case& c : cases) {
        std::string name = "S" + std::to_string(c.size) + ".BIN";
        std::string data = pattern_bytes(c.size);
        write_work_file(name, data);
        pull_report report = pull(file(name));
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(report.data, data) << name;
        EXPECT_EQ(report.data_frames, c.frames) << name;
        EXPECT_EQ(report.end_text, std::to_string(c.size)) << name;
        std::string console = shown();
        if (!c.totals.empty())
            EXPECT_EQ(console, progress(c.totals)) << name;
        else
            EXPECT_TRUE(console.ends_with("Bytes Sent: 100000\rBytes Sent: 100000\r")) << name;
    }
}

TEST_F(sending_files, empty_file_sends_the_digit_zero)
{
    write_work_file("EMPTY", "");
    pull_report report = pull(file("EMPTY"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    // The client's side: ACK for the header, then the end frame at once.
    EXPECT_EQ(report.client_bytes(), std::string("\x06\x03\x01\x00\x30\x30", 6));
}

TEST_F(sending_files, naked_frames_go_out_again_in_full)
{
    std::string data = pattern_bytes(700);
    write_work_file("N.BIN", data);
    pull_options options = file("N.BIN");
    options.nak[data_frame(2)] = 3;
    options.nak[end_frame] = 2;
    pull_report report = pull(options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.data, data);
    EXPECT_EQ(report.naks[data_frame(2)], 3u);
    EXPECT_EQ(report.naks[end_frame], 2u);
    EXPECT_EQ(shown(), progress({256, 512, 700, 700}));
}

TEST_F(sending_files, bad_headers_are_answered_with_nak)
{
    write_work_file("H.TXT", "header");
    pull_options options = file("H.TXT");
    options.corrupt[header_frame] = 2;
    pull_report report = pull(options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.data, "header");
    EXPECT_EQ(report.client_bytes().substr(0, 3), "\x15\x15\x06");
}

TEST_F(sending_files, nine_bad_headers_end_with_nak_and_can)
{
    write_work_file("H.TXT", "header");
    pull_options options = file("H.TXT");
    options.corrupt[header_frame] = 100;
    options.max_naks = 100;
    pull_report report = pull(options);
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(report.client_bytes(), std::string(9, '\x15') + "\x18");
    EXPECT_EQ(shown(), "\r\n<< Cancelled due to excessive errors >>\r\n\r\n");
}

struct cancel_case {
    frame_id at;
    std::string shown;
};

TEST_F(sending_files, host_cancel_in_every_phase)
{
    write_work_file("C.BIN", pattern_bytes(600));
    const cancel_case cases[] = {
        {enq_point, "\r\n Receiver Cancelled!\r\n\r\n"},
        {header_frame, "\r\n<< HOST CANCELLED! >>\r\n\r\n"},
        {data_frame(1), ""},
        {data_frame(2), progress({256})},
        {end_frame, progress({256, 512, 600, 600})},
    };
    for (const cancel_case& c : cases) {
        pull_options options = file("C.BIN");
        options.cancel_at = c.at;
        pull_report report = pull(options);
        EXPECT_EQ(report.end, transfer_end::host_cancelled) << to_string(c.at) << ": " << describe(report);
        EXPECT_EQ(shown(), c.shown) << to_string(c.at);
    }
}

TEST_F(sending_files, missing_file_is_refused)
{
    write_work_file("dir/OTHER.TXT", "x");
    // A missing file gives 2, a missing folder of its name 3.
    struct missing_case {
        const char* name;
        const char* shown;
    } cases[] = {
        {"NOPE.TXT", "\r\n Error 2 opening file \"NOPE.TXT\"\r\n\r\n"},
        {"dir\\NOPE.TXT", "\r\n Error 2 opening file \"dir\\NOPE.TXT\"\r\n\r\n"},
        {"nodir\\NOPE.TXT", "\r\n Error 3 opening file \"nodir\\NOPE.TXT\"\r\n\r\n"},
        {"dir\\nodir\\NOPE.TXT", "\r\n Error 3 opening file \"dir\\nodir\\NOPE.TXT\"\r\n\r\n"},
    };
    for (const missing_case& c : cases) {
        pull_report report = pull(file(c.name));
        EXPECT_EQ(report.end, transfer_end::client_cancelled) << c.name << ": " << describe(report);
        EXPECT_EQ(report.client_bytes(), "\x18") << c.name;
        EXPECT_EQ(shown(), c.shown) << c.name;
    }
}

TEST_F(sending_files, names_with_a_path)
{
    write_work_file("dir/sub/P.TXT", "pathy");
    pull_report report = pull(file("dir\\sub\\P.TXT"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.data, "pathy");
}

TEST_F(sending_files, name_lengths)
{
    std::string longest(127, 'm');
    write_work_file(longest, "fits");
    pull_report report = pull(file(longest));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.data, "fits");
    shown();

    report = pull(file(std::string(128, 'm')));
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(report.client_bytes(), "\x18");
    EXPECT_EQ(shown(), "\r\n<< File name of 128 characters is too long (at most 127) >>\r\n\r\n");

    std::string missing = std::string(120, 'q');
    report = pull(file(missing));
    EXPECT_EQ(shown(), "\r\n Error 2 opening file \"" + missing + "\"\r\n\r\n") << "shown whole";
}

TEST_F(sending_files, host_closing_in_every_phase_ends_the_transfer)
{
    write_work_file("CUT.BIN", pattern_bytes(600));
    // Bytes the host writes: 2 command, ENQ, the header of 3 + 7 + 1, then
    // one answer per frame.
    const uint64_t cuts[] = {2, 3, 8, 14, 15, 16, 17};
    for (uint64_t cut : cuts) {
        pull_options options = file("CUT.BIN");
        options.end_after = cut;
        pull_report report = pull(options);
        EXPECT_EQ(report.end, transfer_end::host_cut) << cut << ": " << describe(report);
    }
}

// A host that plays the receiving side by hand and answers each data frame
// it reads, the nth with answers[n] (from 0; ACK when none is given). It
// keeps the frames in the order they came, until it has answered the end
// frame or nothing more comes.
struct played_pull {
    std::vector<std::string> data_frames;
    bool end_frame_read = false;
};

played_pull play_pull(host_session& session, const std::string& name, const std::vector<std::string>& answers)
{
    using namespace std::chrono_literals;
    played_pull played;
    session.write("\x05" + encode_frame(wire::soh, name));
    if (session.read_byte(10s).value != wire::ack)
        return played;
    for (;;) {
        byte_read type = session.read_byte(2s);
        bytes_read length = session.read_exact(2, 2s);
        if (!type.ok() || length.bytes.size() != 2)
            return played;
        size_t size = static_cast<uint8_t>(length.bytes[0]) | static_cast<uint8_t>(length.bytes[1]) << 8;
        bytes_read rest = session.read_exact(size + 1, 2s);
        if (rest.bytes.size() != size + 1)
            return played;
        if (type.value == wire::etx) {
            played.end_frame_read = true;
            session.write_byte(wire::ack);
            return played;
        }
        size_t n = played.data_frames.size();
        played.data_frames.push_back(rest.bytes.substr(0, size));
        session.write(n < answers.size() ? answers[n] : "\x06");
    }
}

struct stale_answer_case {
    const char* what;
    std::vector<std::string> answers;
    std::vector<int> frames;  // which block (from 0) each data frame carried
    bool end_frame;
};

// Answers that had already arrived when a frame goes out cannot answer it:
// a doubled answer answers one frame only, so no frame goes out before the
// host has taken the one before it.
TEST_F(sending_files, answers_that_came_before_a_frame_do_not_answer_it)
{
    std::string data = pattern_bytes(3 * 256);
    write_work_file("D.BIN", data);
    const stale_answer_case cases[] = {
        {"a doubled ACK, then a NAK: the NAKed frame goes out again", {"\x06\x06", "\x15"}, {0, 1, 1, 2}, true},
        {"a doubled NAK: the frame goes out twice, not three times", {"\x15\x15"}, {0, 0, 1, 2}, true},
        {"a CAN behind the ACK ends the transfer before the next frame", {"\x06\x18"}, {0}, false},
    };
    for (const stale_answer_case& c : cases) {
        played_pull played;
        run([&](host_session& session) { played = play_pull(session, "D.BIN", c.answers); },
            [](HFILE pipe) {
                send_file(pipe);
                DosClose(pipe);  // the host stops waiting for more
            });
        std::vector<int> blocks;  // -1 for a frame that carried no block of the file
        for (const std::string& frame : played.data_frames) {
            int block = -1;
            for (int b = 0; b < 3; ++b)
                block = frame == data.substr(b * 256, 256) ? b : block;
            blocks.push_back(block);
        }
        EXPECT_EQ(blocks, c.frames) << c.what;
        EXPECT_EQ(played.end_frame_read, c.end_frame) << c.what;
        shown();
    }
}

}  // namespace
