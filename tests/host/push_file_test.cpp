// Sending a file to the client (0xFF 0x02), checked against the document's
// receiving client in test_client.
#include "host/push_file.h"

#include "bytes.h"
#include "connection_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarvik_host;
using namespace std::string_literals;
using namespace host_test;
using std::chrono::milliseconds;
using std::chrono::seconds;
// Every byte value, so that control bytes and 0xFF travel inside payloads.
using test_support::every_byte_value;

namespace {

std::vector<std::string> pieces_of(const std::string& data, size_t size)
{
    std::vector<std::string> pieces;
    for (size_t at = 0; at < data.size(); at += size)
        pieces.push_back(data.substr(at, size));
    return pieces;
}

// The whole host side of an undisturbed push, from the document.
std::string push_wire(const std::string& name, const std::string& data, size_t frame_size)
{
    std::string wire = "\xFF\x02"s + frame_bytes(SOH, name);
    for (const auto& piece : pieces_of(data, frame_size))
        wire += frame_bytes(STX, piece);
    return wire + frame_bytes(ETX, std::to_string(data.size()));
}

std::string bad_frame(char type, const std::string& payload)
{
    return frame_bytes(type, static_cast<uint16_t>(payload.size()), payload, byte_sum(payload) + 1);
}

}  // namespace

class host_push : public connection_fixture {
protected:
    // Pushes while the test client receives by the document.
    std::pair<transfer_report, received_file> push(const push_options& options, const receive_faults& faults = {})
    {
        auto part = run_client([&] {
            client->await_command(2);
            return client->receive_file(faults);
        });
        transfer_report report = push_file(*session, options);
        return {report, result_of(part)};
    }
};

TEST_F(host_push, files_of_any_size_arrive_whole)
{
    struct case_t {
        size_t size;
        size_t frame_size;
    } cases[] = {{0, 256}, {1, 256}, {256, 256}, {257, 256}, {3000, 1023}, {700, 1}, {1023, 1023}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " bytes in frames of " << c.frame_size);
        connect_again();
        push_options options;
        options.name = "DEMO.TXT";
        options.data = every_byte_value(c.size);
        options.frame_size = c.frame_size;
        auto [report, got] = push(options);
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(report.at, end_frame);
        EXPECT_EQ(got.end, receive_end::sizes_agree);
        EXPECT_EQ(got.name, "DEMO.TXT");
        EXPECT_EQ(got.data, options.data);
        size_t frames = (c.size + c.frame_size - 1) / c.frame_size;
        EXPECT_EQ(report.data_frames, frames);
        EXPECT_EQ(report.data_bytes, c.size);
        EXPECT_EQ(report.nak_count(), 0u);
        EXPECT_EQ(report.host_bytes(), push_wire("DEMO.TXT", options.data, c.frame_size));
        EXPECT_EQ(report.client_bytes(), "\x05" + std::string(frames + 2, ACK));
    }
}

TEST_F(host_push, given_pieces_are_sent_as_frames_as_they_are)
{
    push_options options;
    options.name = "P";
    options.pieces = std::vector<std::string>{"abc", "", "defg"};
    auto [report, got] = push(options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(got.data, "abcdefg");
    EXPECT_EQ(report.host_bytes(), "\xFF\x02"s + frame_bytes(SOH, "P") + frame_bytes(STX, "abc") +
                                       frame_bytes(STX, "") + frame_bytes(STX, "defg") + frame_bytes(ETX, "7"));
}

TEST_F(host_push, header_names_go_out_raw)
{
    for (std::string name : {"A\0B"s, "CR\rLF\n%s%n"s, std::string(1023, 'N'), ""s, "\xFF\x01\x18"s}) {
        SCOPED_TRACE(show_bytes(name));
        connect_again();
        push_options options;
        options.name = name;
        options.data = "x";
        auto [report, got] = push(options);
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(got.name, name.substr(0, name.find('\0')));
        EXPECT_EQ(report.host_bytes().substr(2, name.size() + 4), frame_bytes(SOH, name));
    }
}

TEST_F(host_push, faults_and_answers)
{
    const std::string data = every_byte_value(600);  // frames of 256, 256 and 88 bytes
    struct case_t {
        const char* what;
        std::function<void(push_options&, receive_faults&)> setup;
        transfer_end end;
        frame_id at;
        receive_end client_end;
        std::string client_bytes;  // E ENQ, A ACK, N NAK, C CAN
        unsigned naks;
    };
    const case_t cases[] = {
        {"one bad header", [](push_options& o, receive_faults&) { o.corrupt[header_frame] = 1; },
         transfer_end::acked, end_frame, receive_end::sizes_agree, "ENAAAAA", 1},
        {"eight bad headers", [](push_options& o, receive_faults&) { o.corrupt[header_frame] = 8; },
         transfer_end::acked, end_frame, receive_end::sizes_agree, "ENNNNNNNNAAAAA", 8},
        {"nine bad headers: eight NAKs, then NAK and CAN", [](push_options& o, receive_faults&) { o.corrupt[header_frame] = 9; },
         transfer_end::client_cancelled, header_frame, receive_end::excessive_errors, "ENNNNNNNNNC", 9},
        {"a data frame bad three times", [](push_options& o, receive_faults&) { o.corrupt[data_frame(2)] = 3; },
         transfer_end::acked, end_frame, receive_end::sizes_agree, "EAANNNAAA", 3},
        {"a data frame bad nine times", [](push_options& o, receive_faults&) { o.corrupt[data_frame(1)] = 9; },
         transfer_end::client_cancelled, data_frame(1), receive_end::excessive_errors, "EANNNNNNNNNC", 9},
        {"the end frame bad twice", [](push_options& o, receive_faults&) { o.corrupt[end_frame] = 2; },
         transfer_end::acked, end_frame, receive_end::sizes_agree, "EAAAANNA", 2},
        {"CAN right after the command", [](push_options& o, receive_faults&) { o.cancel_at = enq_point; },
         transfer_end::host_cancelled, enq_point, receive_end::host_cancelled, "", 0},
        {"CAN instead of the header", [](push_options& o, receive_faults&) { o.cancel_at = header_frame; },
         transfer_end::host_cancelled, header_frame, receive_end::host_cancelled, "E", 0},
        {"CAN instead of data frame 2", [](push_options& o, receive_faults&) { o.cancel_at = data_frame(2); },
         transfer_end::host_cancelled, data_frame(2), receive_end::host_cancelled, "EAA", 0},
        {"CAN instead of the end frame", [](push_options& o, receive_faults&) { o.cancel_at = end_frame; },
         transfer_end::host_cancelled, end_frame, receive_end::host_cancelled, "EAAAA", 0},
        {"garbage before and between frames",
         [](push_options& o, receive_faults&) {
             for (frame_id at : {enq_point, header_frame, data_frame(2), end_frame})
                 o.garbage_before[at] = "\x00\x04\x7F\xFE junk\r\n"s;
         },
         transfer_end::acked, end_frame, receive_end::sizes_agree, "EAAAAA", 0},
        {"a wrong size announced", [](push_options& o, receive_faults&) { o.end_text = "601"; },
         transfer_end::client_cancelled, end_frame, receive_end::sizes_differ, "EAAAAC", 0},
        {"the client cannot create the file", [](push_options&, receive_faults& f) { f.refuse_open = true; },
         transfer_end::client_cancelled, header_frame, receive_end::open_refused, "EC", 0},
        {"the client NAKs a good frame twice", [](push_options&, receive_faults& f) { f.nak_good[3] = 2; },
         transfer_end::acked, end_frame, receive_end::sizes_agree, "EAAANNAA", 2},
        {"the client cancels data frame 2", [](push_options&, receive_faults& f) { f.cancel_data = 2; },
         transfer_end::client_cancelled, data_frame(2), receive_end::cancelled_by_fault, "EAAC", 0},
        {"the host gives up after its NAK limit", [](push_options& o, receive_faults& f) {
             o.max_naks = 3;
             f.nak_good[1] = 5;
         },
         transfer_end::too_many_naks, data_frame(1), receive_end::host_cancelled, "EANNNN", 4},
    };
    auto letters = [](const std::string& bytes) {
        std::string text;
        for (char c : bytes)
            text += c == ENQ ? 'E' : c == ACK ? 'A' : c == NAK ? 'N' : c == CAN ? 'C' : '?';
        return text;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect_again();
        push_options options;
        options.name = "FAULT.DAT";
        options.data = data;
        receive_faults faults;
        c.setup(options, faults);
        auto [report, got] = push(options, faults);
        EXPECT_EQ(report.end, c.end) << describe(report);
        EXPECT_EQ(report.at, c.at) << to_string(report.at);
        EXPECT_EQ(got.end, c.client_end) << to_string(got.end);
        EXPECT_EQ(letters(report.client_bytes()), c.client_bytes);
        EXPECT_EQ(report.nak_count(), c.naks);
        if (c.end == transfer_end::acked) {
            EXPECT_EQ(got.data, data);
        }
    }
}

TEST_F(host_push, a_refused_frame_goes_out_again_whole)
{
    std::string data = every_byte_value(600);
    push_options options;
    options.name = "R";
    options.data = data;
    options.corrupt[data_frame(2)] = 2;
    auto [report, got] = push(options);
    ASSERT_EQ(report.end, transfer_end::acked) << describe(report);
    auto pieces = pieces_of(data, 256);
    EXPECT_EQ(report.host_bytes(), "\xFF\x02"s + frame_bytes(SOH, "R") + frame_bytes(STX, pieces[0]) +
                                       bad_frame(STX, pieces[1]) + bad_frame(STX, pieces[1]) +
                                       frame_bytes(STX, pieces[1]) + frame_bytes(STX, pieces[2]) +
                                       frame_bytes(ETX, "600"));
    EXPECT_EQ(report.naks, (std::map<frame_id, unsigned>{{data_frame(2), 2}}));
}

TEST_F(host_push, frames_with_any_length_field_go_out_as_given)
{
    // A length of 1024 with 1024 bytes: the document's client takes it whole.
    {
        push_options options;
        options.name = "BIG";
        options.data = "abc";
        frame_override big;
        big.length = 1024;
        big.payload = std::string(1024, 'x');
        options.replace[data_frame(1)] = big;
        auto [report, got] = push(options);
        EXPECT_NE(report.host_bytes().find(frame_bytes(STX, std::string(1024, 'x'))), std::string::npos);
        EXPECT_EQ(got.data, std::string(1024, 'x'));
        EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);  // 1024 bytes, announced 3
        EXPECT_EQ(got.end, receive_end::sizes_differ);
    }
    // A length of 2 with five bytes: the extra bytes spoil the sum, the client
    // NAKs, and the frame goes out again as it should be.
    {
        connect_again();
        push_options options;
        options.name = "SHORT";
        options.data = "0123456789";
        options.frame_size = 5;
        frame_override odd;
        odd.length = 2;
        odd.payload = "abcde";
        options.replace[data_frame(2)] = odd;
        auto [report, got] = push(options);
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(got.data, "0123456789");
        EXPECT_EQ(report.naks, (std::map<frame_id, unsigned>{{data_frame(2), 1}}));
        EXPECT_NE(report.host_bytes().find("\x02\x02\x00" "abcde\xEF"s), std::string::npos);
    }
    // A length of 65535 with three bytes: the client waits for the rest and
    // the host's wait for an answer ends.
    {
        connect_again();
        push_options options;
        options.name = "HUGE";
        options.data = "abc";
        options.answer_timeout = milliseconds(200);
        frame_override huge;
        huge.length = 65535;
        options.replace[data_frame(1)] = huge;
        auto part = run_client([&] {
            client->await_command(2);
            return client->receive_file();
        });
        transfer_report report = push_file(*session, options);
        EXPECT_EQ(report.end, transfer_end::timed_out) << describe(report);
        EXPECT_EQ(report.at, data_frame(1));
        session->close();
        received_file got = result_of(part);
        EXPECT_EQ(got.end, receive_end::pipe_ended);
        EXPECT_NE(client->seen().find("\x02\xFF\xFF" "abc\x26"s), std::string::npos);
    }
}

TEST_F(host_push, the_connection_ends_after_exactly_k_bytes_of_the_exchange)
{
    const std::string data = every_byte_value(600);
    const std::string wire = push_wire("CUT.DAT", data, 256);
    const size_t header_end = 2 + 4 + 7;
    struct case_t {
        uint64_t k;
        end_mode how;
        frame_id at;
    } cases[] = {
        {1, end_mode::close, enq_point},
        {2, end_mode::close, enq_point},
        {3, end_mode::close, header_frame},
        {header_end, end_mode::close, header_frame},
        {header_end + 100, end_mode::close, data_frame(1)},
        {wire.size() - 1, end_mode::close, end_frame},
        {wire.size(), end_mode::close, end_frame},
        {header_end + 100, end_mode::reset, data_frame(1)},
        {wire.size() - 3, end_mode::reset, end_frame},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "k " << c.k << (c.how == end_mode::reset ? " reset" : " close"));
        connect_again();
        push_options options;
        options.name = "CUT.DAT";
        options.data = data;
        options.end_after = c.k;
        options.end_how = c.how;
        auto [report, got] = push(options);
        EXPECT_EQ(report.end, transfer_end::host_cut) << describe(report);
        EXPECT_EQ(report.at, c.at) << to_string(report.at);
        EXPECT_FALSE(session->is_open());
        EXPECT_EQ(report.host_bytes(), wire.substr(0, c.k));
        client->read_to_end();
        EXPECT_TRUE(client->ended());
        if (c.how == end_mode::close) {
            EXPECT_EQ(client->seen(), wire.substr(0, c.k));
            EXPECT_EQ(got.end, c.k == wire.size() ? receive_end::sizes_agree : receive_end::pipe_ended);
        } else {
            // A reset may take bytes still on their way with it.
            EXPECT_EQ(wire.substr(0, client->seen().size()), client->seen());
        }
    }
}

TEST_F(host_push, a_cut_beyond_the_exchange_is_withdrawn_at_its_end)
{
    push_options options;
    options.name = "N";
    options.data = "abc";
    options.end_after = 1000;
    auto [report, got] = push(options);
    EXPECT_EQ(report.end, transfer_end::acked);
    ASSERT_TRUE(session->write(std::string(2000, 'z')));
    EXPECT_TRUE(session->is_open());
}

TEST_F(host_push, silent_leaving_and_noisy_clients)
{
    push_options options;
    options.name = "Q";
    options.data = "abc";
    options.answer_timeout = milliseconds(200);

    // Answers nothing after the header.
    auto silent = run_client([&] {
        client->await_command(2);
        client->write("\x05");
        return client->read_exact(5);
    });
    transfer_report report = push_file(*session, options);
    EXPECT_EQ(report.end, transfer_end::timed_out) << describe(report);
    EXPECT_EQ(report.at, header_frame);
    EXPECT_EQ(result_of(silent), "\x01\x01\x00Q\x51"s);

    // Leaves after the header.
    connect_again();
    auto leaving = run_client([&] {
        client->await_command(2);
        client->write("\x05");
        client->read_exact(5);
        client->close();
        return 0;
    });
    report = push_file(*session, options);
    result_of(leaving);
    EXPECT_EQ(report.end, transfer_end::client_closed) << describe(report);
    EXPECT_EQ(report.at, header_frame);

    // Chatters instead of ENQ.
    connect_again();
    options.max_stray = 5;
    client->write("0123456789");
    report = push_file(*session, options);
    EXPECT_EQ(report.end, transfer_end::too_much_noise) << describe(report);
    EXPECT_EQ(report.at, enq_point);
    EXPECT_EQ(report.stray_bytes, 6u);
}
