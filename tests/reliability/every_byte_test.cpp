// The host ends the connection after byte k of a transfer, for every k from
// 0 to the end of the exchange, with the real binaries under a terminal.
//
// The exchange is that of a clean transfer of a three-frame file, recorded
// once; each run replays it byte for byte and closes (or resets) the
// connection after its first k bytes, counting both directions, so the cut
// falls inside every frame, answer and command. Each run must end with the
// pipe message and status 0, the terminal as it was, the received part of
// the file kept (exactly the frames that arrived whole) or the sent file
// untouched, and nothing else in the folder. Ranges of k are tests of their
// own, so that ctest -j spreads them.
#include <algorithm>
#include <iostream>
#include <mutex>
#include <sstream>
#include <tuple>

#include "binaries.h"
#include "bytes.h"
#include "shown_texts.h"
#include "host/pipe_server.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "host/xfer_frames.h"

namespace reliability {
namespace {

using namespace tarvik_host;

enum class way { receive, send };

constexpr unsigned CHUNKS = 4;
constexpr unsigned THREADS = 4;
constexpr size_t FILE_SIZE = 600;  // frames of 256, 256 and 88 bytes
const std::string FILE_NAME = "F.BIN";

std::string file_data()
{
    return test_support::every_byte_value(FILE_SIZE);
}

// A clean exchange and the points in it where the client's state moves on.
struct exchange_model {
    transcript script;
    uint64_t total = 0;
    uint64_t header_end = 0;  // receive: the header frame is in
    struct milestone {
        uint64_t end;   // the byte of the exchange that completes it
        size_t bytes;   // the data frame's payload size
    };
    std::vector<milestone> data_frames;  // receive: data frames received whole
    std::vector<milestone> data_acks;    // send: the host's answers to data frames
};

// Frames and single bytes of a piece the host wrote.
template <typename Visit>
void each_unit(const std::string& bytes, Visit visit)
{
    for (size_t at = 0; at < bytes.size();) {
        uint8_t first = static_cast<uint8_t>(bytes[at]);
        size_t length = 1;
        if (first == wire::leadin)
            length = 2;
        else if ((first == wire::soh || first == wire::stx || first == wire::etx) && at + 3 <= bytes.size())
            length = 4 + (static_cast<uint8_t>(bytes[at + 1]) | static_cast<uint8_t>(bytes[at + 2]) << 8);
        visit(first, at + length, length);
        at += length;
    }
}

exchange_model model_of(const transcript& script)
{
    exchange_model m;
    m.script = script;
    uint64_t offset = 0;
    uint8_t last_client_frame = 0;
    size_t last_client_payload = 0;
    for (const transcript_entry& e : script.entries()) {
        if (e.way == direction::to_client) {
            each_unit(e.bytes, [&](uint8_t first, size_t end, size_t length) {
                if (first == wire::soh)
                    m.header_end = offset + end;
                else if (first == wire::stx)
                    m.data_frames.push_back({offset + end, length - 4});
                else if (first == wire::ack && length == 1 && last_client_frame == wire::stx)
                    m.data_acks.push_back({offset + end, last_client_payload});
            });
        } else {
            each_unit(e.bytes, [&](uint8_t first, size_t, size_t length) {
                last_client_frame = first;
                last_client_payload = length >= 4 ? length - 4 : 0;
            });
        }
        offset += e.bytes.size();
    }
    m.total = offset;
    return m;
}

struct fault_case {
    const program* p;
    way direction;
    end_mode mode;
    unsigned chunk;
};

std::string name_of(const fault_case& c)
{
    return std::string(c.p->name) + (c.direction == way::receive ? "_receiving" : "_sending") +
           (c.mode == end_mode::close ? "_close" : "_reset") + "_part" + std::to_string(c.chunk);
}

void PrintTo(const fault_case& c, std::ostream* out) { *out << name_of(c); }

class every_byte : public binary_runs, public testing::WithParamInterface<fault_case> {
protected:
    // A clean transfer with the real binary, recorded: the exchange to cut.
    exchange_model record_clean_exchange()
    {
        const fault_case& c = GetParam();
        std::string folder = make_run_folder("clean");
        if (c.direction == way::send)
            write_file(folder, FILE_NAME, file_data());
        std::string pipe = test_support::unique_pipe_name("clean");
        pipe_server server(pipe);
        auto client = start(*c.p, pipe, folder);
        auto session = server.accept(wait_limit);
        if (!session) {
            ADD_FAILURE() << "the client never connected";
            return {};
        }
        transfer_report report;
        if (c.direction == way::receive) {
            push_options options;
            options.name = FILE_NAME;
            options.data = file_data();
            report = push_file(*session, options);
        } else {
            pull_options options;
            options.name = FILE_NAME;
            pull_report pulled = pull_file(*session, options);
            EXPECT_EQ(pulled.data, file_data());
            report = pulled;
        }
        EXPECT_EQ(report.end, transfer_end::acked) << describe(report);
        session->close();
        EXPECT_EQ(client->wait_exit(wait_limit), 0);
        EXPECT_EQ(read_file(folder, FILE_NAME), file_data());
        return model_of(report.log);
    }

    // What the client must have shown and kept after a cut at k.
    std::string expected_output(const exchange_model& m, uint64_t k) const
    {
        const fault_case& c = GetParam();
        std::string text = connected_text(*c.p);
        size_t total = 0;
        if (c.direction == way::receive) {
            if (k >= m.header_end)
                text += "\r\nReceiving \"" + FILE_NAME + "\":\r\n\r\n\r\n";
            for (const auto& frame : m.data_frames) {
                if (frame.end <= k)
                    text += "Bytes Received: " + std::to_string(total += frame.bytes) + "\r";
            }
        } else {
            size_t acked = 0;
            for (const auto& answer : m.data_acks) {
                if (answer.end <= k) {
                    text += "Bytes Sent: " + std::to_string(total += answer.bytes) + "\r";
                    ++acked;
                }
            }
            if (acked == m.data_acks.size())  // the end of the file is read next
                text += "Bytes Sent: " + std::to_string(total) + "\r";
        }
        return text + test_support::BROKEN_PIPE;
    }

    std::optional<std::string> expected_file(const exchange_model& m, uint64_t k) const
    {
        if (GetParam().direction == way::send)
            return file_data();
        if (k < m.header_end)
            return std::nullopt;
        size_t kept = 0;
        for (const auto& frame : m.data_frames)
            if (frame.end <= k)
                kept += frame.bytes;
        return file_data().substr(0, kept);
    }

    // One run: the exchange replayed up to byte k, then the end. An empty
    // result when every check held, else what went wrong.
    std::string cut_at(const exchange_model& m, uint64_t k)
    {
        const fault_case& c = GetParam();
        std::string folder = make_run_folder("k" + std::to_string(k));
        if (c.direction == way::send)
            write_file(folder, FILE_NAME, file_data());
        std::string pipe = test_support::unique_pipe_name("k" + std::to_string(k));
        std::string problems;
        auto note = [&](const std::string& what) { problems += "\n  " + what; };

        pipe_server server(pipe);
        auto client = start(*c.p, pipe, folder);
        auto session = server.accept(wait_limit);
        if (!session) {
            note("the client never connected");
        } else {
            uint64_t left = k;
            for (const transcript_entry& e : m.script.entries()) {
                if (left == 0)
                    break;
                size_t take = static_cast<size_t>(std::min<uint64_t>(left, e.bytes.size()));
                std::string part = e.bytes.substr(0, take);
                if (e.way == direction::to_client) {
                    if (!session->write(part)) {
                        note("the host's write failed: " + std::string(to_string(session->last_write_status())));
                        break;
                    }
                } else {
                    bytes_read got = session->read_exact(take, wait_limit);
                    if (got.bytes != part) {
                        note("the client wrote " + show_bytes(got.bytes) + " instead of " + show_bytes(part));
                        break;
                    }
                }
                left -= take;
            }
            if (c.mode == end_mode::reset)
                session->reset();
            else
                session->close();
        }

        int status = client->wait_exit(wait_limit);
        if (status != 0 || client->exited_by_signal())
            note("exit status " + std::to_string(status) + (client->exited_by_signal() ? " (signal or hang)" : ""));
        if (!test_support::same_terminal_settings(client->settings_before(), client->settings_now()))
            note("the terminal's settings were not restored");
        std::string want = expected_output(m, k);
        if (client->output() != want)
            note("shown " + show_bytes(client->output()) + "\n  wanted " + show_bytes(want));

        std::optional<std::string> file = expected_file(m, k);
        std::vector<std::string> want_entries;
        if (file)
            want_entries.push_back(FILE_NAME);
        if (entries(folder) != want_entries)
            note("the folder holds " + std::to_string(entries(folder).size()) + " entries");
        else if (file && read_file(folder, FILE_NAME) != *file)
            note("the file holds " + std::to_string(read_file(folder, FILE_NAME).size()) + " bytes, not the " +
                 std::to_string(file->size()) + " expected");
        return problems;
    }
};

TEST_P(every_byte, ends_cleanly_whatever_byte_the_host_stops_after)
{
    const fault_case& c = GetParam();
    exchange_model m = record_clean_exchange();
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(m.total, 600u);
    ASSERT_EQ(m.data_frames.size() + m.data_acks.size(), 3u) << "three data frames";

    uint64_t first = m.total * c.chunk / CHUNKS;
    uint64_t last = c.chunk + 1 == CHUNKS ? m.total : m.total * (c.chunk + 1) / CHUNKS - 1;
    unsigned count = static_cast<unsigned>(last - first + 1);
    std::mutex lock;
    std::vector<std::string> failures;
    run_in_parallel(count, THREADS, [&](unsigned i) {
        uint64_t k = first + i;
        std::string problems = cut_at(m, k);
        if (!problems.empty()) {
            std::lock_guard hold(lock);
            failures.push_back("k=" + std::to_string(k) + ":" + problems);
        }
    });
    std::sort(failures.begin(), failures.end());
    std::cerr << name_of(c) << ": " << count << " cuts, k from " << first << " to " << last << " of " << m.total
              << ", " << failures.size() << " failed" << std::endl;
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << count << " cuts failed; the first: "
                                  << (failures.empty() ? "" : failures.front());
    for (size_t i = 1; i < failures.size() && i < 5; ++i)
        ADD_FAILURE() << failures[i];

    // Nothing but the runs' own folders in the base folder.
    for (const std::string& entry : entries(""))
        EXPECT_TRUE(entry == "clean" || entry[0] == 'k') << "stray " << entry;
}

std::vector<fault_case> all_cases()
{
    std::vector<fault_case> cases;
    for (const program* p : {&TARVIK, &TARVIK2})
        for (way w : {way::receive, way::send})
            for (end_mode mode : {end_mode::close, end_mode::reset})
                for (unsigned chunk = 0; chunk < CHUNKS; ++chunk)
                    cases.push_back({p, w, mode, chunk});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(cuts, every_byte, testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<fault_case>& info) { return name_of(info.param); });

}  // namespace
}  // namespace reliability
