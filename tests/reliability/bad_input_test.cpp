// Hostile input of every size from the host, in-process against the
// reference host: file names at and around every limit and with the bytes a
// formatter or a file system might take for something else, frames of the
// lengths that matter to the transfer buffer, end frames whose size does not
// fit. Each must end with the right answer (ACK, NAK then ACK, or CAN), the
// message shown whole, and no file but the one named, inside the folder.
#include <filesystem>
#include <optional>
#include <set>

#include "bytes.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "transfer.h"
#include "transfer_fixture.h"

namespace reliability {
namespace {

using namespace tarvik_host;
using namespace std::string_literals;
using test_support::pattern_bytes;

constexpr std::chrono::milliseconds ANSWER_TIMEOUT{10000};

const char ENQ_BYTE = '\x05';
const char ACK_BYTE = '\x06';
const char CAN_BYTE = '\x18';

class bad_input : public test_support::transfer_fixture {
protected:
    static push_options pushing(const std::string& name, const std::string& data)
    {
        push_options options;
        options.send_command = false;
        options.answer_timeout = ANSWER_TIMEOUT;
        options.name = name;
        options.data = data;
        return options;
    }

    static pull_options pulling(const std::string& name)
    {
        pull_options options;
        options.send_command = false;
        options.answer_timeout = ANSWER_TIMEOUT;
        options.name = name;
        return options;
    }

    // The folder as the case leaves it, emptied for the next case.
    std::set<std::string> take_work_entries()
    {
        std::set<std::string> names = work_entries();
        for (const std::string& name : names)
            std::filesystem::remove(std::filesystem::path(work_) / name);
        return names;
    }
};

// Bytes that are neither a zero nor a path separator, for long names.
std::string name_of_length(size_t length)
{
    std::string name(length, 'n');
    if (length > 4)
        name.replace(length - 4, 4, ".TXT");
    return name;
}

std::string refused(const std::string& name)
{
    return "\r\n<< File name \"" + name + "\" is outside the current folder: refused >>\r\n\r\n";
}

struct received_name_case {
    const char* what;
    std::string name;                      // the header's payload
    std::optional<std::string> stored_as;  // the file created, or nothing (CAN)
    std::string message;                   // what the client shows before the data (refused: all it shows)
};

TEST_F(bad_input, received_names_of_every_size_and_with_odd_bytes)
{
    const std::string data = "contents";
    const std::string long_127 = name_of_length(127), long_128 = name_of_length(128),
                      long_255 = name_of_length(255);
    auto receiving = [](const std::string& name) { return "\r\nReceiving \"" + name + "\":\r\n\r\n\r\n"; };
    auto too_long = [](size_t length) {
        return "\r\n<< File name of " + std::to_string(length) + " characters is too long (at most 255) >>\r\n\r\n";
    };
    const received_name_case cases[] = {
        {"empty", "", std::nullopt, "\r\n Error 2 opening (creating) file \"\"\r\n\r\n"},
        {"zero first", "\0ABC"s, std::nullopt, "\r\n Error 2 opening (creating) file \"\"\r\n\r\n"},
        {"one byte", "A", "A", receiving("A")},
        {"127 bytes", long_127, long_127, receiving(long_127)},
        {"128 bytes", long_128, long_128, receiving(long_128)},
        {"255 bytes", long_255, long_255, receiving(long_255)},
        {"256 bytes", name_of_length(256), std::nullopt, too_long(256)},
        {"1023 bytes", name_of_length(1023), std::nullopt, too_long(1023)},
        {"percent signs", "100%s%n%x%%.TXT", "100%s%n%x%%.TXT", receiving("100%s%n%x%%.TXT")},
        {"255 percent signs", std::string(255, '%'), std::string(255, '%'), receiving(std::string(255, '%'))},
        // A control character would be written to the terminal of whoever
        // lists the folder.
        {"carriage return", "A\rB.TXT", std::nullopt, refused("A\rB.TXT")},
        {"line feed", "A\nB.TXT", std::nullopt, refused("A\nB.TXT")},
        {"zero inside", "AB\0CD.TXT"s, "AB", receiving("AB")},
        {"255 then a zero and more", long_255 + "\0"s + std::string(700, 'x'), long_255, receiving(long_255)},
    };
    for (const received_name_case& c : cases) {
        SCOPED_TRACE(c.what);
        transfer_report report = push(pushing(c.name, data));
        std::string console = shown();
        std::set<std::string> left = take_work_entries();
        EXPECT_TRUE(outside_entries().empty());
        if (c.stored_as) {
            EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
            EXPECT_EQ(report.client_bytes(), std::string{ENQ_BYTE} + std::string(3, ACK_BYTE));
            EXPECT_EQ(left, std::set<std::string>{*c.stored_as});
            EXPECT_EQ(console, c.message + "Bytes Received: 8\r") << show_bytes(console);
        } else {
            EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
            EXPECT_EQ(report.client_bytes(), (std::string{ENQ_BYTE, CAN_BYTE}));
            EXPECT_TRUE(left.empty());
            EXPECT_EQ(console, c.message) << show_bytes(console);
        }
    }
}

TEST_F(bad_input, sent_names_of_every_size_and_with_odd_bytes)
{
    const std::string data = "contents";
    auto too_long = [](size_t length) {
        return "\r\n<< File name of " + std::to_string(length) + " characters is too long (at most 127) >>\r\n\r\n";
    };
    struct sent_name_case {
        const char* what;
        std::string name;                 // the header's payload
        std::optional<std::string> file;  // the file the client opens, or nothing (CAN)
        std::string message;              // shown when refused
    };
    const sent_name_case cases[] = {
        {"empty", "", std::nullopt, "\r\n Error 2 opening file \"\"\r\n\r\n"},
        {"one byte", "A", "A", ""},
        {"127 bytes", name_of_length(127), name_of_length(127), ""},
        {"128 bytes", name_of_length(128), std::nullopt, too_long(128)},
        {"255 bytes", name_of_length(255), std::nullopt, too_long(255)},
        {"256 bytes", name_of_length(256), std::nullopt, too_long(256)},
        {"1023 bytes", name_of_length(1023), std::nullopt, too_long(1023)},
        {"percent signs", "%s%n%x.TXT", "%s%n%x.TXT", ""},
        {"percent signs, missing", "%s%n%x.NOT", std::nullopt, "\r\n Error 2 opening file \"%s%n%x.NOT\"\r\n\r\n"},
        {"carriage return", "A\rB.TXT", std::nullopt, refused("A\rB.TXT")},
        {"line feed", "A\nB.TXT", std::nullopt, refused("A\nB.TXT")},
        {"zero inside", "AB\0CD.TXT"s, "AB", ""},
    };
    for (const sent_name_case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.file)
            write_work_file(*c.file, data);
        std::set<std::string> before = work_entries();
        pull_report report = pull(pulling(c.name));
        std::string console = shown();
        EXPECT_EQ(take_work_entries(), before) << "sending creates nothing";
        EXPECT_TRUE(outside_entries().empty());
        if (c.file) {
            EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
            EXPECT_EQ(report.data, data);
            EXPECT_EQ(console, "Bytes Sent: 8\rBytes Sent: 8\r") << show_bytes(console);
        } else {
            EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
            EXPECT_EQ(report.client_bytes(), std::string{CAN_BYTE});
            EXPECT_EQ(console, c.message) << show_bytes(console);
        }
    }
}

// A frame whose length field says `length`, sent once in place of a good
// one. Lengths that do not fit the buffer with its zero are read whole and
// refused; the good frame that follows is taken.
struct frame_case {
    const char* what;
    frame_id at;
    uint16_t length;
    bool refused;  // NAK, then the good frame
};

TEST_F(bad_input, frames_of_the_lengths_that_matter_to_the_buffer)
{
    const std::string data = pattern_bytes(600);
    const frame_case cases[] = {
        {"header of 1024", header_frame, 1024, true},
        {"header of 65535", header_frame, 65535, true},
        {"data frame of 0", data_frame(2), 0, false},
        {"data frame of 1", data_frame(2), 1, false},
        {"data frame of 1023", data_frame(2), 1023, false},
        {"data frame of 1024", data_frame(2), 1024, true},
        {"data frame of 65535", data_frame(2), 65535, true},
        {"end frame of 1024", end_frame, 1024, true},
        {"end frame of 65535", end_frame, 65535, true},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.what);
        push_options options = pushing("F.BIN", data);
        frame_override odd;
        odd.length = c.length;
        // Payload bytes other than the zero and blank, so that a refused
        // header or end frame could not pass for a name or a size.
        std::string payload = pattern_bytes(c.length, c.length + 7u);
        for (char& b : payload)
            if (b == '\0' || b == ' ')
                b = 'q';
        odd.payload = payload;
        options.replace[c.at] = odd;
        std::string expected = data;
        if (!c.refused) {
            // Taken as it is: it stands for the second piece of the file.
            expected = data.substr(0, 256) + payload + data.substr(512);
            options.end_text = std::to_string(expected.size());
        }
        transfer_report report = push(options);
        shown();
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(report.naks[c.at], c.refused ? 1u : 0u);
        EXPECT_EQ(read_work_file("F.BIN"), expected);
        EXPECT_EQ(take_work_entries(), std::set<std::string>{"F.BIN"});
        EXPECT_TRUE(outside_entries().empty());
    }
}

TEST_F(bad_input, headers_of_odd_lengths_when_the_client_sends)
{
    write_work_file("F.BIN", "contents");
    const frame_case cases[] = {
        {"header of 1024", header_frame, 1024, true},
        {"header of 65535", header_frame, 65535, true},
    };
    for (const frame_case& c : cases) {
        SCOPED_TRACE(c.what);
        pull_options options = pulling("F.BIN");
        frame_override odd;
        odd.length = c.length;
        odd.payload = std::string(c.length, 'F');
        options.replace[header_frame] = odd;
        pull_report report = pull(options);
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(report.naks[header_frame], 1u);
        EXPECT_EQ(report.data, "contents");
    }
}

// A frame that announces more than ever comes: the client waits inside it
// until the host gives up and closes, and then returns at once, keeping
// what it had.
TEST_F(bad_input, a_frame_that_never_completes_ends_when_the_host_closes)
{
    const std::string data = pattern_bytes(600);
    push_options options = pushing("F.BIN", data);
    options.answer_timeout = std::chrono::milliseconds(300);
    frame_override short_frame;
    short_frame.length = 65535;
    short_frame.payload = std::string(100, 'x');
    options.replace[data_frame(2)] = short_frame;
    transfer_report report = push(options);
    EXPECT_EQ(report.end, transfer_end::timed_out) << describe(report);
    EXPECT_EQ(read_work_file("F.BIN"), data.substr(0, 256));
    EXPECT_EQ(shown(), "\r\nReceiving \"F.BIN\":\r\n\r\n\r\nBytes Received: 256\r");
}

// The end frame's size text: no value beyond what 32 bits hold may pass
// for the size of the file, whatever it wraps to.
TEST_F(bad_input, end_frames_whose_size_does_not_fit)
{
    struct size_case {
        const char* what;
        size_t file_size;
        std::string text;
        std::string should_be;  // the figure the message shows
    };
    const size_case cases[] = {
        {"40 digits", 600, std::string(40, '9'), "4294967295"},
        {"40 digits that wrap to the size", 0, "1" + std::string(39, '0'), "0"},
        {"2 to the 32nd for an empty file", 0, "4294967296", "0"},
        {"2 to the 32nd plus the size", 600, "4294967896", "600"},
        {"2 to the 64th plus the size", 600, "18446744073709552216", "600"},
        {"beyond the signed range", 600, "2147483648", "2147483648"},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.what);
        push_options options = pushing("E.BIN", pattern_bytes(c.file_size));
        options.end_text = c.text;
        transfer_report report = push(options);
        EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
        EXPECT_TRUE(report.client_bytes().ends_with(std::string{CAN_BYTE}));
        std::string console = shown();
        EXPECT_TRUE(console.ends_with("\r\n<< Error: Recv'd: " + std::to_string(c.file_size) + " bytes, should be " +
                                      c.should_be + " bytes >>\r\n\r\n"))
            << show_bytes(console);
        EXPECT_EQ(read_work_file("E.BIN"), pattern_bytes(c.file_size)) << "the file stays";
        take_work_entries();
    }
}

}  // namespace
}  // namespace reliability
