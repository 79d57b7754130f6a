// Receiving files from the reference host over a real socket.
#include <sys/stat.h>

#include <filesystem>

#include "bytes.h"
#include "host/push_file.h"
#include "transfer.h"
#include "transfer_fixture.h"
#include "xfer_frame.h"

namespace {

using namespace tarvik_host;
using test_support::pattern_bytes;

class receiving_files : public test_support::transfer_fixture {
protected:
    static push_options file(const std::string& name, const std::string& data, size_t frame_size = 256)
    {
        push_options options;
        options.name = name;
        options.data = data;
        options.frame_size = frame_size;
        options.answer_timeout = std::chrono::seconds(10);
        return options;
    }
};

struct good_case {
    size_t size;
    size_t frame_size;
};

TEST_F(receiving_files, good_transfers_arrive_whole)
{
    const good_case cases[] = {{0, 256}, {1, 256}, {256, 256}, {300, 256}, {100000, 1023}, {100000, 256}, {5, 1}};
    for (const good_case& c : cases) {
        std::string name = "F" + std::to_string(c.size) + "_" + std::to_string(c.frame_size) + ".BIN";
        std::string data = pattern_bytes(c.size);
        transfer_report report = push(file(name, data, c.frame_size));
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(report.nak_count(), 0u);
        EXPECT_EQ(read_work_file(name), data) << name;
        std::string console = shown();
        EXPECT_EQ(console.rfind("\r\nReceiving \"" + name + "\":\r\n\r\n\r\n", 0), 0u) << console;
        std::string last = c.size == 0 ? "" : "Bytes Received: " + std::to_string(c.size) + "\r";
        EXPECT_TRUE(console.ends_with(c.size == 0 ? "\":\r\n\r\n\r\n" : last)) << console;
        // The client's side: ENQ, ACK for the header, then one ACK per frame and the end.
        size_t frames = (c.size + c.frame_size - 1) / c.frame_size;
        EXPECT_EQ(report.client_bytes(), "\x05" + std::string(frames + 2, '\x06')) << name;
    }
}

TEST_F(receiving_files, empty_data_frame_shows_the_same_total_again)
{
    push_options options = file("Z.TXT", "");
    options.pieces = std::vector<std::string>{"abc", "", "de"};
    options.end_text = "5";
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file("Z.TXT"), "abcde");
    EXPECT_TRUE(shown().ends_with("Bytes Received: 3\rBytes Received: 3\rBytes Received: 5\r"));
}

TEST_F(receiving_files, bad_checksums_are_answered_with_nak_and_sent_again)
{
    std::string data = pattern_bytes(1000);
    push_options options = file("NAK.BIN", data);
    options.corrupt[header_frame] = 2;
    options.corrupt[data_frame(2)] = 3;
    options.corrupt[end_frame] = 1;
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.naks[header_frame], 2u);
    EXPECT_EQ(report.naks[data_frame(2)], 3u);
    EXPECT_EQ(report.naks[end_frame], 1u);
    EXPECT_EQ(read_work_file("NAK.BIN"), data);
}

TEST_F(receiving_files, nine_bad_headers_end_with_nak_and_can)
{
    push_options options = file("NEVER.TXT", "x");
    options.corrupt[header_frame] = 100;
    options.max_naks = 100;
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(report.client_bytes(), "\x05" + std::string(9, '\x15') + "\x18");
    EXPECT_EQ(shown(), "\r\n<< Cancelled due to excessive errors >>\r\n\r\n");
    EXPECT_FALSE(read_work_file("NEVER.TXT"));
}

TEST_F(receiving_files, nine_bad_data_frames_cancel_and_keep_what_arrived)
{
    std::string data = pattern_bytes(600);
    push_options options = file("PART.BIN", data);
    options.corrupt[data_frame(2)] = 100;
    options.max_naks = 100;
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(report.naks[data_frame(2)], 9u);
    EXPECT_TRUE(report.client_bytes().ends_with(std::string(9, '\x15') + "\x18"));
    EXPECT_EQ(read_work_file("PART.BIN"), data.substr(0, 256));
    EXPECT_TRUE(shown().ends_with("Bytes Received: 256\r\r\n<< Cancelled due to excessive errors >>\r\n\r\n"));
}

struct cancel_case {
    frame_id at;
    std::optional<std::string> kept;  // the file as left behind
};

TEST_F(receiving_files, host_cancel_in_every_phase)
{
    std::string data = pattern_bytes(600);
    const cancel_case cases[] = {
        {header_frame, std::nullopt},
        {data_frame(1), ""},
        {data_frame(3), data.substr(0, 512)},
        {end_frame, data},
    };
    for (const cancel_case& c : cases) {
        std::string name = "CAN" + to_string(c.at) + ".BIN";
        push_options options = file(name, data);
        options.cancel_at = c.at;
        transfer_report report = push(options);
        EXPECT_EQ(report.end, transfer_end::host_cancelled) << describe(report);
        EXPECT_TRUE(shown().ends_with("\r\n<< HOST CANCELLED! >>\r\n\r\n")) << name;
        EXPECT_EQ(read_work_file(name), c.kept) << name;
        EXPECT_FALSE(report.client_bytes().ends_with("\x18")) << "nothing is written back";
    }
}

TEST_F(receiving_files, size_mismatch_cancels_and_keeps_the_file)
{
    push_options options = file("SIZE.TXT", "abc");
    options.end_text = "5";
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(read_work_file("SIZE.TXT"), "abc");
    EXPECT_TRUE(shown().ends_with("Bytes Received: 3\r\r\n<< Error: Recv'd: 3 bytes, should be 5 bytes >>\r\n\r\n"));
}

struct size_text_case {
    std::string text;
    bool accepted;
    std::string shown_expected;  // the "should be" figure when refused
};

TEST_F(receiving_files, size_text_is_read_up_to_its_first_blank)
{
    const size_text_case cases[] = {
        {"3", true, ""},
        {"3   ", true, ""},
        {"\t\t+3", true, ""},
        {"3 7", true, ""},
        {"3x", true, ""},
        {" 3", false, "0"},
        {"-3", false, "4294967293"},
        {"4294967299", false, "3"},
        {std::string(40, '9'), false, ""},
        {"", false, "0"},
    };
    for (const size_text_case& c : cases) {
        push_options options = file("S.TXT", "abc");
        options.end_text = c.text;
        std::filesystem::remove(work_ + "/S.TXT");
        transfer_report report = push(options);
        EXPECT_EQ(report.end, c.accepted ? transfer_end::acked : transfer_end::client_cancelled)
            << "\"" << c.text << "\": " << describe(report);
        std::string console = shown();
        if (!c.accepted && !c.shown_expected.empty()) {
            EXPECT_TRUE(console.ends_with("should be " + c.shown_expected + " bytes >>\r\n\r\n")) << console;
        }
    }
}

TEST_F(receiving_files, existing_name_gets_the_dollar_name_and_an_older_one_is_replaced)
{
    write_work_file("REPORT.TXT", "original");
    write_work_file("$EPORT.TXT", "older copy that is longer");
    write_work_file("sub/REPORT.TXT", "original in sub");
    transfer_report report = push(file("REPORT.TXT", "new"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file("REPORT.TXT"), "original");
    EXPECT_EQ(read_work_file("$EPORT.TXT"), "new");
    EXPECT_EQ(shown().rfind("\r\n File exists! Renaming target to $EPORT.TXT\r\n\r\n\r\nReceiving \"$EPORT.TXT\"", 0),
              0u);

    report = push(file("sub\\REPORT.TXT", "new in sub"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file("sub/REPORT.TXT"), "original in sub");
    EXPECT_EQ(read_work_file("sub/$EPORT.TXT"), "new in sub");
    EXPECT_NE(shown().find("Renaming target to sub\\$EPORT.TXT\r\n"), std::string::npos);
}

TEST_F(receiving_files, two_thread_rule_marks_the_first_character_of_the_whole_name)
{
    receive_rename_rule = rename_rule::first_character;
    write_work_file("REPORT.TXT", "original");
    write_work_file("sub/REPORT.TXT", "original in sub");
    transfer_report report = push(file("REPORT.TXT", "new"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file("$EPORT.TXT"), "new");
    shown();

    // There is no folder "$ub", so the new name cannot be created: path
    // not found.
    report = push(file("sub\\REPORT.TXT", "new in sub"));
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(shown(), "\r\n File exists! Renaming target to $ub\\REPORT.TXT\r\n\r\n"
                       "\r\n Error 3 opening (creating) file \"$ub\\REPORT.TXT\"\r\n\r\n");
    EXPECT_EQ(read_work_file("sub/REPORT.TXT"), "original in sub");
}

// The platform takes '/' and '\\' alike, and so does the renaming: '$' goes
// after the last separator of either kind, never into another folder.
TEST_F(receiving_files, the_last_component_is_marked_after_either_separator)
{
    struct rename_case {
        const char* name;
        const char* stored_as;
    };
    const rename_case cases[] = {
        {"sub/f.txt", "sub/$.txt"},
        {"sub\\deep/f.txt", "sub/deep/$.txt"},
        {"sub/deep\\f.txt", "sub/deep/$.txt"},
        {"./sub/f.txt", "sub/$.txt"},
    };
    write_work_file("sub/f.txt", "original");
    write_work_file("sub/deep/f.txt", "original deep");
    write_work_file("$ub/f.txt", "another folder's file");
    write_work_file("$ub/deep/f.txt", "another folder's file");
    for (const rename_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string renamed = c.name;
        renamed[renamed.find_last_of("/\\") + 1] = '$';
        transfer_report report = push(file(c.name, c.name));
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(read_work_file(c.stored_as), c.name);
        EXPECT_EQ(shown().rfind("\r\n File exists! Renaming target to " + renamed + "\r\n", 0), 0u);
    }
    EXPECT_EQ(read_work_file("sub/f.txt"), "original");
    EXPECT_EQ(read_work_file("sub/deep/f.txt"), "original deep");
    EXPECT_EQ(read_work_file("$ub/f.txt"), "another folder's file");
    EXPECT_EQ(read_work_file("$ub/deep/f.txt"), "another folder's file");
}

TEST_F(receiving_files, never_overwrites_a_file_the_rename_could_not_clear)
{
    write_work_file("KEEP.TXT", "original");
    std::filesystem::create_directory(work_ + "/$EEP.TXT");  // cannot be deleted as a file
    transfer_report report = push(file("KEEP.TXT", "new"));
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_TRUE(shown().ends_with("\r\n Error 80 opening (creating) file \"$EEP.TXT\"\r\n\r\n"));
    EXPECT_EQ(read_work_file("KEEP.TXT"), "original");
}

TEST_F(receiving_files, names_with_a_path)
{
    std::filesystem::create_directories(work_ + "/in/deep");
    transfer_report report = push(file("in\\deep\\A.TXT", "deep"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file("in/deep/A.TXT"), "deep");
    shown();

    // A folder of the name is missing: path not found.
    report = push(file("missing\\A.TXT", "x"));
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(shown(), "\r\n Error 3 opening (creating) file \"missing\\A.TXT\"\r\n\r\n");
}

TEST_F(receiving_files, longest_name_is_taken_and_shown_whole)
{
    std::string longest(255, 'n');
    transfer_report report = push(file(longest, "ok"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file(longest), "ok");
    EXPECT_EQ(shown(), "\r\nReceiving \"" + longest + "\":\r\n\r\n\r\nBytes Received: 2\r");

    // The same name again: the renaming message carries it whole too.
    report = push(file(longest, "again"));
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(read_work_file("$" + longest.substr(1)), "again");
    EXPECT_EQ(shown().rfind("\r\n File exists! Renaming target to $" + longest.substr(1) + "\r\n", 0), 0u);
}

TEST_F(receiving_files, name_longer_than_the_target_is_refused)
{
    transfer_report report = push(file(std::string(256, 'n'), "x"));
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(report.client_bytes(), "\x05\x18");
    EXPECT_EQ(shown(), "\r\n<< File name of 256 characters is too long (at most 255) >>\r\n\r\n");
}

TEST_F(receiving_files, frame_too_long_for_the_buffer_is_rejected)
{
    push_options options = file("BIG.TXT", "abc");
    frame_override oversized;
    oversized.length = 1024;
    oversized.payload = std::string(1024, 'q');
    options.replace[data_frame(1)] = oversized;
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.naks[data_frame(1)], 1u);
    EXPECT_EQ(read_work_file("BIG.TXT"), "abc");
    EXPECT_EQ(xfer_buffer[1023], 0);
}

TEST_F(receiving_files, host_closing_in_every_phase_ends_the_transfer)
{
    std::string data = pattern_bytes(600);
    // Bytes the host writes: 2 command, 3 + 8 + 1 header, 3 data frames of
    // 260, 260 and 92, then the end frame of 7.
    const uint64_t cuts[] = {2, 5, 13, 14, 100, 274, 600, 626, 630};
    for (uint64_t cut : cuts) {
        std::string name = "CUT" + std::to_string(cut) + ".BIN";
        push_options options = file(name, data);
        options.end_after = cut;
        transfer_report report = push(options);
        EXPECT_EQ(report.end, transfer_end::host_cut) << cut << ": " << describe(report);
        std::optional<std::string> kept = read_work_file(name);
        if (kept) {
            EXPECT_EQ(*kept, data.substr(0, kept->size())) << cut;
        }
    }
}

}  // namespace
