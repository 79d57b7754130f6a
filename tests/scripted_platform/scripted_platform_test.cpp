// Tests of the scripted stand-in of the platform calls: the script semantics
// other tests rely on, the call log, threads and the critical section, and
// run_in_child.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "scripted_platform.h"

using namespace std::chrono_literals;
using scripted::child_end;

namespace {

class scripted_stand_in : public ::testing::Test {
protected:
    scripted::session session_;
};

struct read_outcome {
    USHORT result;
    USHORT count;
    std::string bytes;  // what landed in the buffer, by count
    bool operator==(const read_outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const read_outcome& r)
{
    return out << "{" << r.result << ", " << r.count << ", \"" << scripted::escape(r.bytes) << "\"}";
}

// Reads `count` bytes; checks that the bytes beyond the count were not touched.
read_outcome read_handle(HFILE handle, USHORT count)
{
    char buffer[64];
    std::memset(buffer, 0x7E, sizeof buffer);
    USHORT got = 0xBEEF;
    USHORT result = DosRead(handle, buffer, count, &got);
    for (std::size_t i = got; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], 0x7E) << "byte " << i << " written beyond the count";
    return {result, got, std::string(buffer, got <= sizeof buffer ? got : 0)};
}

USHORT write_handle(HFILE handle, std::string_view bytes, USHORT* written = nullptr)
{
    USHORT count = 0xBEEF;
    USHORT result = DosWrite(handle, bytes.data(), static_cast<USHORT>(bytes.size()), &count);
    if (written != nullptr)
        *written = count;
    return result;
}

USHORT open_file(const char* name, USHORT flags, USHORT mode, HFILE* handle, USHORT* action = nullptr)
{
    USHORT scratch = 0;
    return DosOpen(name, handle, action != nullptr ? action : &scratch, 0, 0, flags, mode, 0);
}

ULONG seek(HFILE handle, LONG distance, USHORT method, USHORT* result = nullptr)
{
    ULONG position = 0xDEADBEEF;
    USHORT r = DosChgFilePtr(handle, distance, method, &position);
    if (result != nullptr)
        *result = r;
    return position;
}

char thread_stack[0x3000];

void* handle_argument(HFILE handle) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(handle)); }

// ---------------------------------------------------------------- pipe

TEST_F(scripted_stand_in, pipe_reads_take_the_script_in_order_then_the_final_result_for_ever)
{
    scripted::add_pipe_bytes("a");
    scripted::add_pipe_result(ERROR_PIPE_BUSY);
    scripted::add_pipe_empty_read();
    scripted::add_pipe_more_data('b');
    scripted::add_pipe_result(ERROR_NO_DATA);
    scripted::add_pipe_bytes("xyz");
    scripted::add_pipe_result(ERROR_ACCESS_DENIED);
    scripted::add_pipe_items({scripted::result_item(ERROR_BAD_PIPE), scripted::byte_item('q')});

    struct step {
        USHORT count;
        read_outcome expected;
    };
    const step steps[] = {
        {1, {0, 1, "a"}},
        {1, {231, 0, ""}},
        {1, {0, 0, ""}},
        {1, {234, 1, "b"}},
        {1, {232, 0, ""}},
        {1, {0, 1, "x"}},
        {8, {0, 2, "yz"}},  // a larger read stops at the next item that is not a byte
        {1, {5, 0, ""}},
        {1, {230, 0, ""}},
        {4, {0, 1, "q"}},
        {1, {109, 0, ""}},
        {1, {109, 0, ""}},
        {16, {109, 0, ""}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i)
        EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, steps[i].count), steps[i].expected) << "read " << i;

    scripted::set_pipe_final_result(ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 1), (read_outcome{233, 0, ""}));
    scripted::add_pipe_bytes("again");
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 5), (read_outcome{0, 5, "again"}));

    auto rec = scripted::snapshot();
    EXPECT_EQ(rec.pipe_read_counts, (std::vector<USHORT>{1, 1, 1, 1, 1, 1, 8, 1, 1, 4, 1, 1, 16, 1, 5}));
}

struct peek_outcome {
    USHORT result;
    USHORT count;
    std::string bytes;
    USHORT available;
    USHORT state;
    bool operator==(const peek_outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const peek_outcome& p)
{
    return out << "{" << p.result << ", " << p.count << ", \"" << scripted::escape(p.bytes) << "\", " << p.available
               << ", " << p.state << "}";
}

peek_outcome peek_handle(HFILE handle, USHORT size)
{
    char buffer[64];
    std::memset(buffer, 0x7E, sizeof buffer);
    USHORT count = 0xBEEF;
    AVAILDATA available{0xBEEF, 0xBEEF};
    USHORT state = 0xBEEF;
    USHORT result = DosPeekNmPipe(handle, buffer, size, &count, &available, &state);
    for (std::size_t i = count; i < sizeof buffer; ++i)
        EXPECT_EQ(buffer[i], 0x7E) << "byte " << i << " written beyond the count";
    return {result, count, std::string(buffer, count <= sizeof buffer ? count : 0), available.cbpipe, state};
}

TEST_F(scripted_stand_in, pipe_peeks_copy_the_bytes_that_have_arrived_without_taking_them)
{
    using namespace scripted;
    bool fed = false;
    set_pipe_feed([&](const pipe_feed_view&) {
        fed = true;
        return std::vector<pipe_item>{};
    });
    add_pipe_items(arriving({"abc", "de"}));
    add_pipe_items({result_item(ERROR_PIPE_BUSY), byte_item('f')});
    add_pipe_peek_result(ERROR_BROKEN_PIPE);

    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{109, 0, "", 0, NP_STATE_CONNECTED})) << "scripted result";
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{0, 3, "abc", 3, NP_STATE_CONNECTED}));
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 2), (peek_outcome{0, 2, "ab", 3, NP_STATE_CONNECTED})) << "up to the size";
    EXPECT_EQ(read_handle(PIPE_HANDLE, 2), (read_outcome{0, 2, "ab"}));
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{0, 1, "c", 1, NP_STATE_CONNECTED}));
    EXPECT_EQ(read_handle(PIPE_HANDLE, 8), (read_outcome{0, 1, "c"})) << "a read stops where the bytes arrived";
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{0, 0, "", 0, NP_STATE_CONNECTED}))
        << "the next bytes have not arrived";
    EXPECT_EQ(read_handle(PIPE_HANDLE, 1), (read_outcome{0, 1, "d"})) << "a read waits for them";
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{0, 1, "e", 1, NP_STATE_CONNECTED}));
    EXPECT_EQ(read_handle(PIPE_HANDLE, 1), (read_outcome{0, 1, "e"}));
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{0, 0, "", 0, NP_STATE_CONNECTED})) << "a result is no byte";
    EXPECT_EQ(read_handle(PIPE_HANDLE, 1), (read_outcome{231, 0, ""}));
    EXPECT_EQ(read_handle(PIPE_HANDLE, 1), (read_outcome{0, 1, "f"}));
    EXPECT_FALSE(fed) << "a peek never asks the feed";
    set_pipe_feed(nullptr);
    EXPECT_EQ(peek_handle(PIPE_HANDLE, 8), (peek_outcome{0, 0, "", 0, NP_STATE_CLOSING})) << "nothing more comes";

    EXPECT_EQ(peek_handle(1, 8).result, ERROR_BAD_PIPE) << "the console is no pipe";
    EXPECT_EQ(peek_handle(99, 8).result, ERROR_INVALID_HANDLE);
    EXPECT_EQ(snapshot().count("DosPeekNmPipe 5"), 8u);
}

TEST_F(scripted_stand_in, pipe_opens_consume_scripted_results)
{
    scripted::add_pipe_open_result(ERROR_PIPE_BUSY);
    scripted::add_pipe_open_result(ERROR_FILE_NOT_FOUND);

    struct open_case {
        const char* name;
        USHORT result;
        HFILE handle;
    };
    const open_case cases[] = {
        {"\\\\.\\PIPE\\bbs", 231, 0x7777},  // a failed open leaves the handle alone
        {"//./pipe/bbs", 2, 0x7777},
        {"\\/server/pipe/x", 0, scripted::PIPE_HANDLE},  // script used up: success
        {"\\\\HOST\\PIPE\\y", 0, scripted::PIPE_HANDLE},
        {"/only/one/slash", 2, 0x7777},  // a file name, and no such file
    };
    for (const auto& c : cases) {
        HFILE handle = 0x7777;
        EXPECT_EQ(open_file(c.name, OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &handle), c.result)
            << c.name;
        EXPECT_EQ(handle, c.handle) << c.name;
    }
    EXPECT_TRUE(scripted::file_names().empty());
}

TEST_F(scripted_stand_in, pipe_writes_take_queued_results_and_record_every_call)
{
    scripted::add_pipe_write_result(ERROR_PIPE_BUSY, 2);
    scripted::add_pipe_write_result(ERROR_NO_DATA);

    USHORT written = 0;
    EXPECT_EQ(write_handle(scripted::PIPE_HANDLE, "k", &written), 231);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(write_handle(scripted::PIPE_HANDLE, "k", &written), 231);
    EXPECT_EQ(write_handle(scripted::PIPE_HANDLE, "k", &written), 232);
    EXPECT_EQ(write_handle(scripted::PIPE_HANDLE, "k", &written), 0);
    EXPECT_EQ(written, 1);
    EXPECT_EQ(write_handle(scripted::PIPE_HANDLE, std::string_view("\x01\x00\xff", 3), &written), 0);
    EXPECT_EQ(written, 3);

    auto rec = scripted::snapshot();
    EXPECT_EQ(rec.pipe_bytes(), std::string("k\x01\x00\xff", 4));
    ASSERT_EQ(rec.pipe_writes.size(), 5u);
    EXPECT_EQ(rec.pipe_writes[0].result, 231);
    EXPECT_EQ(rec.pipe_writes[2].result, 232);
    EXPECT_EQ(rec.pipe_writes[2].written, 0);
    EXPECT_EQ(rec.pipe_writes[4].bytes, std::string("\x01\x00\xff", 3));
    EXPECT_EQ(rec.count("DosWrite 5 \"k\""), 4u);
    EXPECT_TRUE(rec.stdout_writes.empty());
}

TEST_F(scripted_stand_in, pipe_feed_plays_the_host_from_what_was_written)
{
    std::vector<scripted::pipe_feed_view> views;
    // Answers each write with its bytes in upper case.
    scripted::set_pipe_feed([&](const scripted::pipe_feed_view& view) {
        views.push_back(view);
        std::string answer = view.fresh;
        for (char& c : answer)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return scripted::byte_items(answer);
    });
    scripted::add_pipe_bytes("<");

    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 1).bytes, "<");  // the script comes first
    write_handle(scripted::PIPE_HANDLE, "ab");
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 1).bytes, "A");
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 1).bytes, "B");
    write_handle(scripted::PIPE_HANDLE, "c");
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 4), (read_outcome{0, 1, "C"}));
    // Nothing new written: the feed has nothing, so the final result.
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 1), (read_outcome{109, 0, ""}));

    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views[0].fresh, "ab");
    EXPECT_EQ(views[0].written, 2u);
    EXPECT_EQ(views[0].call, 0u);
    EXPECT_EQ(views[1].fresh, "c");
    EXPECT_EQ(views[1].written, 3u);
    EXPECT_EQ(views[2].fresh, "");
    EXPECT_EQ(views[2].written, 3u);
    EXPECT_EQ(views[2].call, 2u);
}

// ---------------------------------------------------------------- console, keyboard

TEST_F(scripted_stand_in, standard_output_keeps_call_boundaries)
{
    write_handle(1, "Pipe Connected!");
    write_handle(1, "\r\n");
    write_handle(1, "");
    USHORT written = 0;
    EXPECT_EQ(write_handle(1, "\033[2J", &written), 0);
    EXPECT_EQ(written, 4);

    auto rec = scripted::snapshot();
    EXPECT_EQ(rec.stdout_writes, (std::vector<std::string>{"Pipe Connected!", "\r\n", "", "\033[2J"}));
    EXPECT_EQ(rec.stdout_bytes(), "Pipe Connected!\r\n\033[2J");
    EXPECT_EQ(rec.calls[1], "DosWrite 1 \"\\r\\n\"");
    EXPECT_EQ(rec.calls[3], "DosWrite 1 \"\\x1b[2J\"");
}

TEST_F(scripted_stand_in, standard_input_type_state_and_bytes)
{
    USHORT type = 0x77;
    USHORT attribute = 0x77;
    EXPECT_EQ(DosQHandType(0, &type, &attribute), 0);
    EXPECT_EQ(type, HANDTYPE_DEVICE);

    scripted::set_stdin_type(HANDTYPE_PIPE);
    EXPECT_EQ(DosQHandType(0, &type, &attribute), 0);
    EXPECT_EQ(type, HANDTYPE_PIPE);

    scripted::set_stdin_type(HANDTYPE_DEVICE, ERROR_INVALID_HANDLE);
    type = 0x77;
    EXPECT_EQ(DosQHandType(0, &type, &attribute), ERROR_INVALID_HANDLE);
    EXPECT_EQ(type, 0x77);

    USHORT state = 0x77;
    EXPECT_EQ(DosQFHandState(0, &state), 0);
    EXPECT_EQ(state, 0);
    scripted::set_handle_state(0, 0x2181);
    EXPECT_EQ(DosQFHandState(0, &state), 0);
    EXPECT_EQ(state, 0x2181);
    DosSetFHandState(0, 0x6080);
    EXPECT_EQ(DosQFHandState(0, &state), 0);
    EXPECT_EQ(state, 0x6080);

    scripted::add_stdin_bytes(std::string("a\0", 2));
    scripted::add_stdin_bytes("bc");
    EXPECT_EQ(read_handle(0, 1), (read_outcome{0, 1, "a"}));
    EXPECT_EQ(read_handle(0, 1), (read_outcome{0, 1, std::string(1, '\0')}));
    EXPECT_EQ(read_handle(0, 8), (read_outcome{0, 2, "bc"}));
    EXPECT_EQ(read_handle(0, 1), (read_outcome{0, 0, ""}));
    EXPECT_EQ(read_handle(0, 1), (read_outcome{0, 0, ""}));

    auto rec = scripted::snapshot();
    EXPECT_EQ(rec.states_set, (std::vector<std::pair<HFILE, USHORT>>{{0, 0x6080}}));
}

TEST_F(scripted_stand_in, handle_types_of_the_other_handles)
{
    HFILE file = 0;
    scripted::put_file("f", "");
    ASSERT_EQ(open_file("f", OPEN_IF_EXISTS, OPEN_ACCESS_READONLY, &file), 0);
    const std::pair<HFILE, USHORT> cases[] = {
        {1, HANDTYPE_DEVICE}, {scripted::PIPE_HANDLE, HANDTYPE_PIPE}, {file, HANDTYPE_FILE}};
    for (auto [handle, expected] : cases) {
        USHORT type = 0x77;
        USHORT attribute = 0;
        EXPECT_EQ(DosQHandType(handle, &type, &attribute), 0) << handle;
        EXPECT_EQ(type, expected) << handle;
    }
    USHORT type = 0;
    USHORT attribute = 0;
    EXPECT_EQ(DosQHandType(77, &type, &attribute), ERROR_INVALID_HANDLE);
}

TEST_F(scripted_stand_in, keyboard_hands_out_queued_records_and_reports_none_without_waiting)
{
    scripted::add_key(0, 0x47);
    scripted::add_key(0xE0, 0x48);
    scripted::add_key('x', 0x2D, 0);  // a record whose status says nothing was read
    scripted::add_keys("q");

    struct expected_key {
        UCHAR character, scan, status;
    };
    const expected_key keys[] = {{0, 0x47, 1}, {0xE0, 0x48, 1}, {'x', 0x2D, 0}, {'q', 0, 1}};
    for (const auto& k : keys) {
        KBDKEYINFO key{};
        EXPECT_EQ(KbdCharIn(&key, KBD_UNTIL_KEY, 0), 0);
        EXPECT_EQ(key.chChar, k.character);
        EXPECT_EQ(key.chScan, k.scan);
        EXPECT_EQ(key.fbStatus, k.status);
    }

    KBDKEYINFO key{};
    key.chChar = 'z';
    key.chScan = 0x2C;
    key.fbStatus = 1;
    KbdCharIn(&key, KBD_AT_ONCE, 0);
    EXPECT_EQ(key.fbStatus, 0);
    EXPECT_EQ(key.chChar, 'z');  // the caller clears the rest itself
    EXPECT_EQ(key.chScan, 0x2C);

    EXPECT_EQ(scripted::snapshot().key_waits, (std::vector<USHORT>{0, 0, 0, 0, 1}));
}

TEST_F(scripted_stand_in, waiting_keyboard_read_returns_when_a_key_is_added)
{
    std::thread typist([] {
        EXPECT_TRUE(scripted::wait_for_call("KbdCharIn wait"));
        scripted::add_key('k', 0x25);
    });
    KBDKEYINFO key{};
    KbdCharIn(&key, KBD_UNTIL_KEY, 0);
    typist.join();
    EXPECT_EQ(key.chChar, 'k');
    EXPECT_EQ(key.fbStatus, 1);
}

// ---------------------------------------------------------------- files

TEST_F(scripted_stand_in, file_open_flags_and_modes)
{
    struct open_case {
        bool exists;
        USHORT flags;
        USHORT mode;
        USHORT result;
        USHORT action;
        const char* content_after;  // nullptr: no such file
    };
    const open_case cases[] = {
        {false, 0x01, 0x40, 2, 0, nullptr},
        {true, 0x01, 0x40, 0, 1, "old"},
        {false, 0x10, 0x42, 0, 2, ""},
        {true, 0x10, 0x42, 80, 0, "old"},
        {false, 0x11, 0x42, 0, 2, ""},
        {true, 0x11, 0x42, 0, 1, "old"},  // never truncates
        {true, 0x12, 0x42, 0, 3, ""},
        {true, 0x01, 0x43, 87, 0, "old"},
    };
    for (const auto& c : cases) {
        scripted::reset();
        if (c.exists)
            scripted::put_file("data.bin", "old");
        HFILE handle = 0x7777;
        USHORT action = 0x7777;
        std::string label = "flags " + std::to_string(c.flags) + (c.exists ? " existing" : " missing");
        EXPECT_EQ(open_file("data.bin", c.flags, c.mode, &handle, &action), c.result) << label;
        if (c.result == 0) {
            EXPECT_EQ(action, c.action) << label;
            EXPECT_EQ(handle, scripted::FIRST_FILE_HANDLE) << label;
        } else {
            EXPECT_EQ(handle, 0x7777) << label;
        }
        auto content = scripted::file("data.bin");
        if (c.content_after == nullptr)
            EXPECT_FALSE(content.has_value()) << label;
        else
            EXPECT_EQ(content, c.content_after) << label;
    }
}

TEST_F(scripted_stand_in, file_positions_reads_writes_and_sizes)
{
    HFILE file = 0;
    ASSERT_EQ(open_file("D:\\OUT.TXT", OPEN_CREATE_NEW, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, &file), 0);
    EXPECT_EQ(write_handle(file, "hello"), 0);
    USHORT written = 0;
    EXPECT_EQ(write_handle(file, " world", &written), 0);
    EXPECT_EQ(written, 6);

    USHORT result = 0xFFFF;
    EXPECT_EQ(seek(file, 0, FILE_CURRENT, &result), 11u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seek(file, 0, FILE_END), 11u);
    EXPECT_EQ(seek(file, 6, FILE_BEGIN), 6u);
    EXPECT_EQ(read_handle(file, 64), (read_outcome{0, 5, "world"}));
    EXPECT_EQ(read_handle(file, 64), (read_outcome{0, 0, ""}));  // end of file
    EXPECT_EQ(seek(file, -3, FILE_END), 8u);
    EXPECT_EQ(seek(file, -9, FILE_CURRENT, &result), 0xDEADBEEFu);
    EXPECT_EQ(result, ERROR_INVALID_PARAMETER);
    EXPECT_EQ(seek(file, 0, 3, &result), 0xDEADBEEFu);
    EXPECT_EQ(result, ERROR_INVALID_PARAMETER);

    // Writing beyond the end fills the gap with zeros.
    EXPECT_EQ(seek(file, 13, FILE_BEGIN), 13u);
    write_handle(file, "!");
    EXPECT_EQ(scripted::file("D:\\OUT.TXT"), std::string("hello world\0\0!", 14));
    EXPECT_EQ(scripted::snapshot().open_files, (std::vector<std::string>{"D:\\OUT.TXT"}));
    EXPECT_EQ(DosBufReset(file), 0);
    EXPECT_EQ(DosClose(file), 0);
    EXPECT_EQ(DosClose(file), ERROR_INVALID_HANDLE);
    EXPECT_EQ(read_handle(file, 1).result, ERROR_INVALID_HANDLE);

    auto rec = scripted::snapshot();
    EXPECT_TRUE(rec.open_files.empty());
    EXPECT_EQ(rec.written_files, (std::vector<std::string>{"D:\\OUT.TXT"}));
    EXPECT_EQ(rec.files.at("D:\\OUT.TXT").size(), 14u);
}

TEST_F(scripted_stand_in, file_access_modes_deletes_and_listing)
{
    scripted::put_file("b.txt", "bee");
    scripted::put_file("a.txt", "ay");
    EXPECT_EQ(scripted::file_names(), (std::vector<std::string>{"a.txt", "b.txt"}));

    HFILE reading = 0;
    ASSERT_EQ(open_file("a.txt", OPEN_IF_EXISTS, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, &reading), 0);
    USHORT written = 0xBEEF;
    EXPECT_EQ(write_handle(reading, "x", &written), ERROR_ACCESS_DENIED);
    EXPECT_EQ(written, 0);

    HFILE writing = 0;
    ASSERT_EQ(open_file("b.txt", OPEN_IF_EXISTS, 0x0001, &writing), 0);
    EXPECT_NE(writing, reading);
    EXPECT_EQ(read_handle(writing, 1).result, ERROR_ACCESS_DENIED);

    // A deleted file stays readable through a handle that is still open.
    EXPECT_EQ(DosDelete("a.txt", 0), 0);
    EXPECT_EQ(DosDelete("a.txt", 0), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(read_handle(reading, 8), (read_outcome{0, 2, "ay"}));
    EXPECT_EQ(scripted::file_names(), (std::vector<std::string>{"b.txt"}));
    EXPECT_FALSE(scripted::file("a.txt").has_value());
    EXPECT_TRUE(scripted::snapshot().written_files.empty());
}

TEST_F(scripted_stand_in, scripted_file_failures)
{
    scripted::put_file("held.txt", "x");
    scripted::fail_open("held.txt", ERROR_SHARING_VIOLATION);
    HFILE handle = 0x7777;
    EXPECT_EQ(open_file("held.txt", OPEN_IF_EXISTS, OPEN_ACCESS_READONLY, &handle), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(handle, 0x7777);

    scripted::fail_write("out.bin", 2, ERROR_DISK_FULL);
    scripted::short_write("out.bin", 3, 2);
    HFILE out = 0;
    ASSERT_EQ(open_file("out.bin", OPEN_OR_CREATE, OPEN_ACCESS_READWRITE, &out), 0);
    USHORT written = 0;
    EXPECT_EQ(write_handle(out, "one", &written), 0);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(write_handle(out, "two", &written), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(write_handle(out, "three", &written), 0);
    EXPECT_EQ(written, 2);
    EXPECT_EQ(write_handle(out, "four", &written), 0);
    EXPECT_EQ(written, 4);
    EXPECT_EQ(scripted::file("out.bin"), "onethfour");

    // The count of writes goes on across opens of the same name.
    scripted::fail_write("out.bin", 5, ERROR_WRITE_FAULT);
    DosClose(out);
    ASSERT_EQ(open_file("out.bin", OPEN_OR_CREATE, OPEN_ACCESS_READWRITE, &out), 0);
    EXPECT_EQ(write_handle(out, "five"), ERROR_WRITE_FAULT);

    scripted::put_file("in.bin", "data");
    scripted::fail_read("in.bin", 0, ERROR_READ_FAULT);
    HFILE in = 0;
    ASSERT_EQ(open_file("in.bin", OPEN_IF_EXISTS, OPEN_ACCESS_READONLY, &in), 0);
    EXPECT_EQ(read_handle(in, 4), (read_outcome{30, 0, ""}));
    EXPECT_EQ(read_handle(in, 4), (read_outcome{30, 0, ""}));
}

// ---------------------------------------------------------------- the call log

TEST_F(scripted_stand_in, call_log_has_one_compact_line_per_call)
{
    scripted::set_sleep_scale(0);
    HFILE pipe = 0;
    HFILE file = 0;
    USHORT action = 0;
    USHORT word = 0;
    ULONG position = 0;
    char byte = 0;
    KBDKEYINFO key{};
    DosOpen("\\\\.\\PIPE\\bbs", &pipe, &action, 0, 0, OPEN_IF_EXISTS, 0x42, 0);
    DosRead(pipe, &byte, 1, &word);
    DosWrite(1, "Pipe \"Connected\"!", 17, &word);
    DosOpen("a.txt", &file, &action, 0, 0, OPEN_CREATE_NEW, 0x42, 0);
    DosChgFilePtr(file, -2, FILE_END, &position);
    DosBufReset(file);
    DosClose(file);
    DosDelete("a.txt", 0);
    DosSleep(500);
    DosEnterCritSec();
    DosExitCritSec();
    DosQHandType(0, &word, &word);
    DosQFHandState(0, &word);
    DosSetFHandState(0, 0x4080);
    KbdCharIn(&key, KBD_AT_ONCE, 0);
    _beginthread(nullptr, thread_stack, sizeof thread_stack, handle_argument(pipe));

    const std::vector<std::string> expected = {
        R"(DosOpen "\\\\.\\PIPE\\bbs" 0x0001 0x0042)",
        "DosRead 5",
        R"(DosWrite 1 "Pipe \"Connected\"!")",
        R"(DosOpen "a.txt" 0x0010 0x0042)",
        "DosChgFilePtr 10 -2 2",
        "DosBufReset 10",
        "DosClose 10",
        R"(DosDelete "a.txt")",
        "DosSleep 500",
        "DosEnterCritSec",
        "DosExitCritSec",
        "DosQHandType 0",
        "DosQFHandState 0",
        "DosSetFHandState 0 0x4080",
        "KbdCharIn nowait",
        "_beginthread 5",
    };
    auto rec = scripted::snapshot();
    EXPECT_EQ(rec.calls, expected);
    EXPECT_EQ(rec.sleeps, (std::vector<ULONG>{500}));
    EXPECT_EQ(rec.calls_starting_with({"DosOpen", "DosClose"}),
              (std::vector<std::string>{expected[0], expected[3], expected[6]}));
}

TEST_F(scripted_stand_in, sleeps_are_recorded_and_shortened_also_with_the_log_off)
{
    DosSleep(0);
    scripted::set_call_logging(false);
    for (ULONG ms : {133u, 500u, 1000u, 1500u})
        EXPECT_EQ(DosSleep(ms), 0);
    auto rec = scripted::snapshot();
    EXPECT_EQ(rec.sleeps, (std::vector<ULONG>{0, 133, 500, 1000, 1500}));
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"DosSleep 0"}));
}

TEST_F(scripted_stand_in, reset_forgets_script_and_records)
{
    scripted::add_pipe_bytes("x");
    scripted::add_pipe_open_result(ERROR_PIPE_BUSY);
    scripted::add_pipe_write_result(ERROR_BROKEN_PIPE);
    scripted::set_pipe_final_result(ERROR_NO_DATA);
    scripted::set_stdin_type(HANDTYPE_FILE);
    scripted::put_file("f", "x");
    scripted::add_key('a', 0);
    write_handle(1, "text");
    scripted::set_call_logging(false);
    scripted::reset();

    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 1), (read_outcome{109, 0, ""}));
    HFILE pipe = 0;
    EXPECT_EQ(open_file("//./pipe/p", OPEN_IF_EXISTS, 0x42, &pipe), 0);
    EXPECT_EQ(write_handle(scripted::PIPE_HANDLE, "k"), 0);
    USHORT type = 0;
    USHORT attribute = 0;
    DosQHandType(0, &type, &attribute);
    EXPECT_EQ(type, HANDTYPE_DEVICE);
    KBDKEYINFO key{};
    KbdCharIn(&key, KBD_AT_ONCE, 0);
    EXPECT_EQ(key.fbStatus, 0);
    auto rec = scripted::snapshot();
    EXPECT_TRUE(rec.files.empty());
    EXPECT_TRUE(rec.stdout_writes.empty());
    EXPECT_EQ(rec.calls.size(), 5u);
}

// ---------------------------------------------------------------- threads

std::atomic<unsigned> argument_sum{0};

void add_argument(void* argument)
{
    auto value = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(argument));
    argument_sum += value;
    std::string text = "t" + std::to_string(value);
    write_handle(1, text);
}

TEST_F(scripted_stand_in, beginthread_starts_real_threads_unless_scripted_to_fail)
{
    argument_sum = 0;
    scripted::fail_thread_start(2);
    int first = _beginthread(add_argument, thread_stack, sizeof thread_stack, handle_argument(5));
    int second = _beginthread(add_argument, thread_stack, sizeof thread_stack, handle_argument(6));
    int third = _beginthread(add_argument, nullptr, 0, handle_argument(7));
    ASSERT_TRUE(scripted::wait_for_threads());

    EXPECT_GT(first, 0);
    EXPECT_EQ(second, -1);
    EXPECT_GT(third, 0);
    EXPECT_NE(first, third);
    EXPECT_LT(third, 100);
    EXPECT_EQ(argument_sum, 12u);  // the second never ran

    auto rec = scripted::snapshot();
    auto outputs = rec.stdout_writes;
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(outputs, (std::vector<std::string>{"t5", "t7"}));
    ASSERT_EQ(rec.thread_starts.size(), 3u);
    EXPECT_TRUE(rec.thread_starts[0].stack_given);
    EXPECT_EQ(rec.thread_starts[0].stack_size, 0x3000u);
    EXPECT_EQ(rec.thread_starts[0].argument, 5u);
    EXPECT_EQ(rec.thread_starts[1].id, -1);
    EXPECT_FALSE(rec.thread_starts[2].stack_given);
}

TEST_F(scripted_stand_in, critical_section_holds_other_threads_at_their_next_call)
{
    DosEnterCritSec();
    DosEnterCritSec();  // nested: two exits release it
    std::thread other([] { write_handle(1, "other"); });
    EXPECT_TRUE(scripted::wait_for_gated(1));

    write_handle(1, "holder 1");
    DosExitCritSec();
    write_handle(1, "holder 2");  // still held once
    DosExitCritSec();
    other.join();

    EXPECT_EQ(scripted::snapshot().stdout_writes, (std::vector<std::string>{"holder 1", "holder 2", "other"}));
    EXPECT_EQ(DosExitCritSec(), 309);  // nothing left to release
}

TEST_F(scripted_stand_in, critical_section_holds_a_thread_leaving_a_blocked_call)
{
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        KBDKEYINFO key{};
        KbdCharIn(&key, KBD_UNTIL_KEY, 0);
        returned = true;
        write_handle(1, std::string(1, static_cast<char>(key.chChar)));
    });
    EXPECT_TRUE(scripted::wait_for_call("KbdCharIn wait"));
    DosEnterCritSec();
    scripted::add_key('k', 0x25);
    EXPECT_TRUE(scripted::wait_for_gated(1));
    EXPECT_FALSE(returned);  // it has the key but may not return yet
    write_handle(1, "transfer");
    DosExitCritSec();
    reader.join();

    EXPECT_EQ(scripted::snapshot().stdout_writes, (std::vector<std::string>{"transfer", "k"}));
}

TEST_F(scripted_stand_in, pipe_feed_runs_without_the_lock_and_may_wait_for_the_other_thread)
{
    scripted::set_pipe_feed([](const scripted::pipe_feed_view& view) -> std::vector<scripted::pipe_item> {
        if (view.call > 0 || !scripted::wait_for_pipe_bytes(3))
            return {};
        return scripted::byte_items("ok");
    });
    std::string got;
    std::thread reader([&] {
        for (read_outcome r = read_handle(scripted::PIPE_HANDLE, 1); r.result == 0;
             r = read_handle(scripted::PIPE_HANDLE, 1))
            got += r.bytes;
    });
    EXPECT_TRUE(scripted::wait_for_call("DosRead 5"));
    write_handle(scripted::PIPE_HANDLE, "abc");  // while the reader waits in the feed
    reader.join();
    EXPECT_EQ(got, "ok");
}

// ---------------------------------------------------------------- run_in_child

void answer_and_exit(void* argument)
{
    auto pipe = static_cast<HFILE>(reinterpret_cast<std::uintptr_t>(argument));
    // Wait until the first thread is blocked on the keyboard, so the record
    // shows it.
    if (!scripted::wait_for_call("KbdCharIn wait"))
        return;
    std::string seen;
    for (read_outcome r = read_handle(pipe, 1); r.count == 1; r = read_handle(pipe, 1))
        seen += r.bytes;
    write_handle(1, seen);
    write_handle(pipe, "ack");
    HFILE file = 0;
    open_file("out.txt", OPEN_CREATE_NEW, OPEN_ACCESS_READWRITE, &file);
    write_handle(file, "data");
    DosExit(EXIT_PROCESS, 3);
}

TEST_F(scripted_stand_in, dos_exit_from_a_second_thread_ends_the_child_with_its_record)
{
    scripted::put_file("kept.txt", "old");
    scripted::add_pipe_bytes("A");
    auto result = scripted::run_in_child([] {
        scripted::add_pipe_bytes("B");  // on top of what the parent set up
        if (_beginthread(answer_and_exit, thread_stack, sizeof thread_stack, handle_argument(5)) < 0)
            return;
        KBDKEYINFO key{};
        KbdCharIn(&key, KBD_UNTIL_KEY, 0);  // until the process ends
        write_handle(1, "never");
    });

    ASSERT_EQ(result.end, child_end::dos_exit) << scripted::describe(result);
    ASSERT_TRUE(result.has_record);
    EXPECT_EQ(result.exit_action, 1);
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(result.timed_out);
    const auto& rec = result.rec;
    EXPECT_EQ(rec.stdout_bytes(), "AB");
    EXPECT_EQ(rec.pipe_bytes(), "ack");
    EXPECT_EQ(rec.files, (std::map<std::string, std::string>{{"kept.txt", "old"}, {"out.txt", "data"}}));
    EXPECT_EQ(rec.written_files, (std::vector<std::string>{"out.txt"}));
    EXPECT_EQ(rec.open_files, (std::vector<std::string>{"out.txt"}));
    EXPECT_EQ(rec.count("KbdCharIn wait"), 1u);
    EXPECT_EQ(rec.calls.back(), "DosExit 1 3");
    EXPECT_EQ(rec.thread_starts.size(), 1u);

    // The child's doings stay in the child.
    auto parent = scripted::snapshot();
    EXPECT_TRUE(parent.calls.empty());
    EXPECT_FALSE(scripted::file("out.txt").has_value());
    EXPECT_EQ(read_handle(scripted::PIPE_HANDLE, 4), (read_outcome{0, 1, "A"}));
}

void exit_at_once(void*) { DosExit(EXIT_PROCESS, 0); }

TEST_F(scripted_stand_in, thread_start_is_on_record_before_the_thread_can_end_the_process)
{
    auto result = scripted::run_in_child([] {
        _beginthread(exit_at_once, thread_stack, sizeof thread_stack, handle_argument(5));
        KBDKEYINFO key{};
        KbdCharIn(&key, KBD_UNTIL_KEY, 0);
    });
    ASSERT_EQ(result.end, child_end::dos_exit) << scripted::describe(result);
    ASSERT_EQ(result.rec.thread_starts.size(), 1u);
    EXPECT_GT(result.rec.thread_starts[0].id, 0);
}

TEST_F(scripted_stand_in, child_that_returns_or_throws_says_so)
{
    struct child_case {
        const char* label;
        void (*body)();
        child_end end;
        const char* message;
    };
    const child_case cases[] = {
        {"returns", [] { write_handle(1, "done"); }, child_end::returned, ""},
        {"throws", [] { write_handle(1, "done"); throw std::runtime_error("bad script"); }, child_end::exception,
         "bad script"},
    };
    for (const auto& c : cases) {
        auto result = scripted::run_in_child(c.body);
        EXPECT_EQ(result.end, c.end) << c.label << ": " << scripted::describe(result);
        EXPECT_TRUE(result.has_record) << c.label;
        EXPECT_EQ(result.message, c.message) << c.label;
        EXPECT_EQ(result.rec.stdout_writes, (std::vector<std::string>{"done"})) << c.label;
        EXPECT_FALSE(result.timed_out) << c.label;
    }
}

TEST_F(scripted_stand_in, hung_child_is_killed_after_its_time_and_still_reported)
{
    auto result = scripted::run_in_child(
        [] {
            write_handle(1, "before");
            KBDKEYINFO key{};
            KbdCharIn(&key, KBD_UNTIL_KEY, 0);  // no key ever comes
        },
        1s);
    EXPECT_EQ(result.end, child_end::timed_out) << scripted::describe(result);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    ASSERT_TRUE(result.has_record);
    EXPECT_EQ(result.rec.stdout_bytes(), "before");
    EXPECT_EQ(result.rec.calls.back(), "KbdCharIn wait");
}

TEST_F(scripted_stand_in, child_killed_by_a_signal_has_no_record)
{
    auto result = scripted::run_in_child([] {
        write_handle(1, "before");
        std::abort();
    });
    EXPECT_EQ(result.end, child_end::signalled) << scripted::describe(result);
    EXPECT_EQ(result.signal, SIGABRT);
    EXPECT_FALSE(result.has_record);
    EXPECT_FALSE(result.timed_out);
}

void block_on_keyboard_then_write(void*)
{
    KBDKEYINFO key{};
    KbdCharIn(&key, KBD_UNTIL_KEY, 0);
    write_handle(1, "late");
}

TEST_F(scripted_stand_in, reset_stops_threads_of_the_old_script)
{
    // In a child, so that the stopped thread does not outlive the test.
    auto result = scripted::run_in_child([] {
        _beginthread(block_on_keyboard_then_write, thread_stack, sizeof thread_stack, nullptr);
        if (!scripted::wait_for_call("KbdCharIn wait"))
            return;
        scripted::reset();
        scripted::add_key('n', 0x31);
        KBDKEYINFO key{};
        KbdCharIn(&key, KBD_AT_ONCE, 0);  // the old thread did not take it
        write_handle(1, std::string(1, static_cast<char>(key.chChar)));
    });
    ASSERT_EQ(result.end, child_end::returned) << scripted::describe(result);
    EXPECT_EQ(result.rec.stdout_writes, (std::vector<std::string>{"n"}));
}

TEST(scripted_exit_DeathTest, dos_exit_outside_a_child_aborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(DosExit(EXIT_PROCESS, 0), "outside run_in_child");
}

}  // namespace

namespace {

TEST(scripted_exit, throws_when_asked_outside_a_child)
{
    scripted::session session;
    scripted::set_exit_throws(true);
    try {
        DosExit(EXIT_PROCESS, 3);
        ADD_FAILURE() << "DosExit returned";
    } catch (const scripted::process_exit& end) {
        EXPECT_EQ(end.action, EXIT_PROCESS);
        EXPECT_EQ(end.status, 3);
    }
    // The calls go on working afterwards, as a fuzz target's next run needs.
    scripted::add_pipe_bytes("x");
    UCHAR byte = 0;
    USHORT count = 0;
    EXPECT_EQ(DosRead(scripted::PIPE_HANDLE, &byte, 1, &count), NO_ERROR);
    EXPECT_EQ(byte, 'x');
}

}  // namespace
