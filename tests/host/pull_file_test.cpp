// Fetching a file from the client (0xFF 0x03), checked against the
// document's sending client in test_client.
#include "host/pull_file.h"

#include "bytes.h"
#include "connection_fixture.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tarvik_host;
using namespace std::string_literals;
using namespace host_test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::every_byte_value;

namespace {

// What the document's client writes for a file, with no faults.
std::string client_wire(const std::string& data)
{
    std::string wire;
    for (size_t at = 0; at < data.size(); at += 256)
        wire += frame_bytes(STX, data.substr(at, 256));
    return wire + frame_bytes(ETX, std::to_string(data.size()));
}

// ACK, NAK and CAN as letters, other bytes as '?'.
std::string letters(const std::string& bytes)
{
    std::string text;
    for (char c : bytes)
        text += c == ENQ ? 'E' : c == ACK ? 'A' : c == NAK ? 'N' : c == CAN ? 'C' : '?';
    return text;
}

}  // namespace

class host_pull : public connection_fixture {
protected:
    std::pair<pull_report, sent_file> pull(const pull_options& options, const std::optional<std::string>& content,
                                           const send_faults& faults = {})
    {
        auto part = run_client([&] {
            client->await_command(3);
            return client->send_file(content, faults);
        });
        pull_report report = pull_file(*session, options);
        return {report, result_of(part)};
    }
};

TEST_F(host_pull, files_of_any_size_come_whole)
{
    for (size_t size : {0u, 1u, 255u, 256u, 300u, 5000u}) {
        SCOPED_TRACE(size);
        connect_again();
        pull_options options;
        options.name = "C:\\DATA\\REPORT.TXT";
        std::string data = every_byte_value(size);
        auto [report, sent] = pull(options, data);
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        EXPECT_EQ(report.at, end_frame);
        EXPECT_EQ(sent.end, send_end::acknowledged) << to_string(sent.end);
        EXPECT_EQ(sent.name, "C:\\DATA\\REPORT.TXT");
        EXPECT_EQ(report.data, data);
        EXPECT_EQ(report.end_text, std::to_string(size));
        size_t frames = (size + 255) / 256;
        EXPECT_EQ(report.data_frames, frames);
        EXPECT_EQ(report.host_bytes(), "\xFF\x03\x05"s + frame_bytes(SOH, options.name) + std::string(frames + 1, ACK));
        EXPECT_EQ(report.client_bytes(), "\x06" + client_wire(data));
    }
}

TEST_F(host_pull, faults_and_answers)
{
    const std::string data = every_byte_value(600);  // frames of 256, 256 and 88 bytes
    struct case_t {
        const char* what;
        std::function<void(pull_options&, send_faults&)> setup;
        std::optional<std::string> content;  // nothing: the client has no such file
        transfer_end end;
        frame_id at;
        send_end client_end;
        std::string host_answers;  // host bytes after the header: A ACK, N NAK, C CAN
        unsigned naks;
        size_t data_bytes;
    };
    const case_t cases[] = {
        {"two bad headers", [](pull_options& o, send_faults&) { o.corrupt[header_frame] = 2; }, data,
         transfer_end::acked, end_frame, send_end::acknowledged, "AAAA", 2, 600},
        {"the client has no such file", [](pull_options&, send_faults&) {}, std::nullopt,
         transfer_end::client_cancelled, header_frame, send_end::open_failed, "", 0, 0},
        {"NAK for data frame 2, three times", [](pull_options& o, send_faults&) { o.nak[data_frame(2)] = 3; }, data,
         transfer_end::acked, end_frame, send_end::acknowledged, "ANNNAAA", 3, 600},
        {"NAK for the end frame", [](pull_options& o, send_faults&) { o.nak[end_frame] = 1; }, data,
         transfer_end::acked, end_frame, send_end::acknowledged, "AAANA", 1, 600},
        {"CAN for data frame 2", [](pull_options& o, send_faults&) { o.cancel_at = data_frame(2); }, data,
         transfer_end::host_cancelled, data_frame(2), send_end::cancelled_in_data, "AC", 0, 256},
        {"CAN for the end frame", [](pull_options& o, send_faults&) { o.cancel_at = end_frame; }, data,
         transfer_end::host_cancelled, end_frame, send_end::cancelled_at_end, "AAAC", 0, 600},
        {"a data frame with a bad sum, twice", [](pull_options&, send_faults& f) { f.corrupt[1] = 2; }, data,
         transfer_end::acked, end_frame, send_end::acknowledged, "NNAAAA", 2, 600},
        {"a wrong size announced", [](pull_options&, send_faults& f) { f.end_text = "599"; }, data,
         transfer_end::size_mismatch, end_frame, send_end::cancelled_at_end, "AAAC", 0, 600},
        {"stray bytes before each frame", [](pull_options&, send_faults& f) { f.stray_before_frames = "\r\nxy\x07"; }, data,
         transfer_end::acked, end_frame, send_end::acknowledged, "AAAA", 0, 600},
        {"nine stray bytes after the end frame",
         [](pull_options& o, send_faults&) { o.garbage_before[end_frame] = "123456789"; }, data, transfer_end::acked, end_frame, send_end::acknowledged, "AAA?????????A", 0, 600},
        {"stray bytes before an answer", [](pull_options& o, send_faults&) { o.garbage_before[data_frame(1)] = "zz"; }, data,
         transfer_end::acked, end_frame, send_end::acknowledged, "??AAAA", 0, 600},
        {"the host gives up after its NAK limit",
         [](pull_options& o, send_faults&) {
             o.max_naks = 2;
             o.nak[data_frame(1)] = 10;
         },
         data, transfer_end::too_many_naks, data_frame(1), send_end::cancelled_in_data, "NNNC", 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect_again();
        pull_options options;
        options.name = "UP.DAT";
        send_faults faults;
        c.setup(options, faults);
        auto [report, sent] = pull(options, c.content, faults);
        EXPECT_EQ(report.end, c.end) << describe(report);
        EXPECT_EQ(report.at, c.at) << to_string(report.at);
        EXPECT_EQ(sent.end, c.client_end) << to_string(sent.end);
        EXPECT_EQ(report.nak_count(), c.naks);
        EXPECT_EQ(report.data.size(), c.data_bytes);
        EXPECT_EQ(report.data, data.substr(0, c.data_bytes));
        // Host bytes after the last header it sent.
        std::string host = report.host_bytes();
        std::string header = frame_bytes(SOH, "UP.DAT");
        size_t after = host.rfind(header);
        ASSERT_NE(after, std::string::npos);
        EXPECT_EQ(letters(host.substr(after + header.size())), c.host_answers);
    }
}

TEST_F(host_pull, nine_bad_headers_get_eight_naks_then_nak_and_can)
{
    pull_options options;
    options.name = "H";
    options.corrupt[header_frame] = 20;
    auto [report, sent] = pull(options, "data");
    EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
    EXPECT_EQ(report.at, header_frame);
    EXPECT_EQ(sent.end, send_end::excessive_errors);
    EXPECT_EQ(report.client_bytes(), std::string(9, NAK) + CAN);
    EXPECT_EQ(report.naks[header_frame], 9u);
}

TEST_F(host_pull, cancelling_before_the_file_is_named)
{
    struct case_t {
        frame_id at;
        send_end client_end;
        std::string host_bytes;
    } cases[] = {
        {enq_point, send_end::receiver_cancelled, "\xFF\x03\x18"},
        {header_frame, send_end::host_cancelled, "\xFF\x03\x05\x18"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(to_string(c.at));
        connect_again();
        pull_options options;
        options.name = "X";
        options.cancel_at = c.at;
        auto [report, sent] = pull(options, "data");
        EXPECT_EQ(report.end, transfer_end::host_cancelled);
        EXPECT_EQ(report.at, c.at);
        EXPECT_EQ(sent.end, c.client_end) << to_string(sent.end);
        EXPECT_EQ(report.host_bytes(), c.host_bytes);
        EXPECT_EQ(report.client_bytes(), "");
    }
}

TEST_F(host_pull, stray_bytes_before_enq_count_against_the_client)
{
    // Nine are waited through; the tenth makes the client give up with CAN.
    for (size_t count : {9u, 10u}) {
        SCOPED_TRACE(count);
        connect_again();
        pull_options options;
        options.name = "S";
        options.garbage_before[enq_point] = std::string(count, '.');
        auto [report, sent] = pull(options, "abc");
        if (count == 9) {
            EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
            EXPECT_EQ(report.data, "abc");
        } else {
            EXPECT_EQ(sent.end, send_end::no_enq);
            EXPECT_EQ(report.end, transfer_end::client_cancelled) << describe(report);
            EXPECT_EQ(report.client_bytes(), "\x18");
        }
    }
}

TEST_F(host_pull, frames_of_any_length_are_read_whole)
{
    // The client's frames are at most 256 bytes, but the host reads what the
    // length says, up to 65535.
    std::string big(65535, 'b');
    auto part = run_client([&] {
        client->await_command(3);
        client->read_exact(1 + 4 + 1);  // ENQ, header "L"
        client->write("\x06");
        client->write(frame_bytes(STX, big));
        client->write(frame_bytes(STX, ""));
        client->write(frame_bytes(ETX, "65535"));
        return client->read_exact(3);
    });
    pull_options options;
    options.name = "L";
    pull_report report = pull_file(*session, options);
    EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
    EXPECT_EQ(report.data, big);
    EXPECT_EQ(report.data_frames, 2u);
    EXPECT_EQ(result_of(part), "\x06\x06\x06");
}

TEST_F(host_pull, end_texts_other_than_plain_digits_are_refused)
{
    for (std::string text : {"3 "s, "+3"s, ""s, "0x3"s}) {
        SCOPED_TRACE(show_bytes(text));
        connect_again();
        pull_options options;
        options.name = "T";
        send_faults faults;
        faults.end_text = text;
        auto [report, sent] = pull(options, "abc", faults);
        EXPECT_EQ(report.end, transfer_end::size_mismatch);
        EXPECT_EQ(report.end_text, text);
        EXPECT_EQ(sent.end, send_end::cancelled_at_end);
    }
}

TEST_F(host_pull, the_connection_ends_after_exactly_k_bytes)
{
    // FF 03, ENQ, header "CUT" (7 bytes), then ACKs.
    for (uint64_t k : {1u, 3u, 5u, 10u, 11u}) {
        SCOPED_TRACE(k);
        connect_again();
        pull_options options;
        options.name = "CUT";
        options.end_after = k;
        auto [report, sent] = pull(options, every_byte_value(300));
        EXPECT_EQ(report.end, transfer_end::host_cut) << describe(report);
        EXPECT_EQ(report.host_bytes().size(), k);
        EXPECT_FALSE(session->is_open());
        EXPECT_EQ(sent.end, send_end::pipe_ended);
        EXPECT_EQ(client->seen().size(), k);
    }
}

TEST_F(host_pull, silent_and_leaving_clients)
{
    pull_options options;
    options.name = "W";
    options.answer_timeout = milliseconds(200);
    // Acknowledges the header, then sends nothing.
    auto silent = run_client([&] {
        client->await_command(3);
        client->read_exact(6);
        client->write("\x06");
        client->write("\x02\x05\x00" "ab");  // and stops inside a frame
        return 0;
    });
    pull_report report = pull_file(*session, options);
    result_of(silent);
    EXPECT_EQ(report.end, transfer_end::timed_out) << describe(report);
    EXPECT_EQ(report.at, data_frame(1));

    connect_again();
    auto leaving = run_client([&] {
        client->await_command(3);
        client->read_exact(6);
        client->close();
        return 0;
    });
    report = pull_file(*session, options);
    result_of(leaving);
    EXPECT_EQ(report.end, transfer_end::client_closed) << describe(report);
    EXPECT_EQ(report.at, header_frame);
}

TEST_F(host_pull, data_stored_as_they_arrive_and_past_a_limit_are_cancelled)
{
    struct store_case {
        const char* name;
        size_t size;
        std::optional<uint64_t> max_bytes;
        size_t store_fails_at;  // the payload whose store fails (0: none)
        transfer_end end;
        send_end client_end;
        size_t stored;
    };
    const store_case cases[] = {
        {"all of it", 1000, std::nullopt, 0, transfer_end::acked, send_end::acknowledged, 1000},
        {"exactly the limit", 1000, 1000, 0, transfer_end::acked, send_end::acknowledged, 1000},
        {"one byte past the limit", 1001, 1000, 0, transfer_end::too_large, send_end::cancelled_in_data, 768},
        {"the store fails", 1000, std::nullopt, 2, transfer_end::file_failed, send_end::cancelled_in_data, 256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        connect_again();
        std::string stored;
        size_t payloads = 0;
        pull_options options;
        options.name = "DATA.BIN";
        options.max_bytes = c.max_bytes;
        options.store = [&](std::string_view bytes) {
            if (++payloads == c.store_fails_at)
                return false;
            stored += bytes;
            return true;
        };
        std::string data = every_byte_value(c.size);
        auto [report, sent] = pull(options, data);
        EXPECT_EQ(report.end, c.end) << describe(report);
        EXPECT_EQ(sent.end, c.client_end) << to_string(sent.end);
        EXPECT_EQ(stored, data.substr(0, c.stored));
        EXPECT_EQ(report.data_bytes, c.stored);
        EXPECT_TRUE(report.data.empty()) << "the data were held as well";
    }
}
