// The frame reader through the scripted stand-in: payload bytes that have
// arrived come in one read, the others one at a time as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scripted_platform.h"
#include "xfer_frame.h"

namespace {

struct frame_case {
    const char* what;
    std::vector<scripted::pipe_item> items;  // after the type byte
    USHORT length;
    bool good;
    bool pipe_failed;
    std::string stored;               // xfer_buffer up to its zero
    std::vector<USHORT> read_counts;  // what each pipe read asked for
};

TEST(frame_reader, takes_what_has_arrived_of_the_payload_in_one_read)
{
    using namespace scripted;
    std::vector<pipe_item> read_of_nothing = byte_items(std::string("\x03\x00" "a", 3));
    read_of_nothing.push_back(empty_item());
    for (const pipe_item& item : byte_items("c\x26"))
        read_of_nothing.push_back(item);
    std::string too_long_bytes = "\x06\x04";  // 1030
    too_long_bytes.append(1030, 'x');
    too_long_bytes.push_back('\x01');
    std::vector<pipe_item> too_long = byte_items(too_long_bytes);

    const frame_case cases[] = {
        {"arrived whole", byte_items(std::string("\x03\x00" "abc\x26", 6)), 3, true, false, "abc", {1, 1, 3, 1}},
        {"arriving in pieces", arriving({std::string("\x03\x00" "a", 3), "b", "c\x26"}), 3, true, false, "abc",
         {1, 1, 1, 1, 1, 1}},
        {"a read of nothing leaves its byte as it was", read_of_nothing, 3, false, false,
         std::string("a\x7e" "c", 3), {1, 1, 1, 1, 1, 1}},
        {"empty", byte_items(std::string("\x00\x00\x00", 3)), 0, true, false, "", {1, 1, 1}},
        {"longer than the buffer: the rest is read and dropped", too_long, 1030, false, false,
         std::string(1023, 'x'), {1, 1, 1023, 1, 1, 1, 1, 1, 1, 1, 1}},
        {"the pipe fails inside the payload", byte_items(std::string("\x05\x00" "ab", 4)), 5, false, true, "ab",
         {1, 1, 2, 1}},
    };
    for (const frame_case& c : cases) {
        session s;
        add_pipe_items(c.items);
        std::fill(std::begin(xfer_buffer), std::end(xfer_buffer), 0x7e);
        xfer_frame_read frame = xfer_read_frame(PIPE_HANDLE);
        EXPECT_EQ(frame.length, c.length) << c.what;
        EXPECT_EQ(frame.good, c.good) << c.what;
        EXPECT_EQ(frame.pipe_failed, c.pipe_failed) << c.what;
        EXPECT_EQ(escape(reinterpret_cast<const char*>(xfer_buffer)), escape(c.stored)) << c.what;
        EXPECT_EQ(snapshot().pipe_read_counts, c.read_counts) << c.what;
    }
}

}  // namespace
