// Transfers over a noisy line, in both directions: the line flips bits,
// drops bytes, doubles control bytes and adds garbage at fixed rates, both
// in what the host writes and in what it reads. Every transfer must end
// either with ACK and the file identical byte for byte, or cancelled (CAN,
// with the client's message where the client cancels or sees the host do
// it), or stalled: the host gives up on a line that went quiet and closes,
// and the client must then return at once.
//
// None may end with ACK and a different file, but for the seeds listed in
// BEYOND_THE_CHECKSUM: there the line damages a transfer in a way the frames
// cannot show. They carry no frame number, so where the host sends, a
// doubled ACK answers the next frame too and a frame NAKed after it is
// skipped (the client, sending, drops the answers that came before a frame),
// and their 8-bit sum lets one shifted or compensating byte in 256 through.
// Such a case must stay one of those seeds: any other ACK with a different
// file fails.
//
// The seeds are fixed, so a run repeats exactly; each shard is a test of its
// own so that ctest -j spreads them.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bytes.h"
#include "host/noisy_line.h"
#include "host/pull_file.h"
#include "host/push_file.h"
#include "protocol.h"
#include "transfer.h"
#include "transfer_fixture.h"

namespace reliability {
namespace {

using namespace tarvik_host;
using std::chrono::milliseconds;
using test_support::pattern_bytes;
using test_support::wait_limit;

constexpr unsigned TRANSFERS_PER_SHARD = 250;
constexpr unsigned SHARDS = 4;  // 1000 transfers each way
constexpr uint64_t BASE_SEED = 0x7A41'5000;
constexpr size_t LARGEST_FILE = 1200;

// Short enough that a stalled transfer costs little, long enough that a
// client that is merely slow is not taken for a stalled one.
constexpr milliseconds ANSWER_TIMEOUT{150};
// How long the host waits for the client to return after an exchange that
// ended with a last word from the client (ACK, CAN): it returns at once
// unless the line garbled that word on the way to it.
constexpr milliseconds LAST_WORD_WAIT{5000};

// Whether the host stopped waiting on a line that had gone quiet, in
// which case the client may be stuck inside a frame and only the close
// ends its wait.
bool line_went_quiet(transfer_end end)
{
    return end == transfer_end::timed_out || end == transfer_end::too_much_noise || end == transfer_end::failed;
}

noise line_noise()
{
    noise n;
    n.flip = 1.0 / 2500;
    n.drop = 1.0 / 5000;
    n.duplicate = 0.01;
    n.garbage = 0.005;
    n.garbage_max = 12;
    return n;
}

// Stalled: the line lost what one side waited for, that side stopped
// waiting (the host at its timeout, the client at its own limit after the
// end frame) and the connection ended there.
enum class outcome { acked_identical, cancelled, stalled, acked_different, unexplained };

// Transfers the line damages beyond what the protocol's frames can detect
// (see the top of this file), by seed.
const std::set<uint64_t> BEYOND_THE_CHECKSUM = {
    2051100863, 2051100909,                          // receiving: a doubled ACK shifts the answers
    2051200917,                                      // receiving: a shifted frame whose sum matches
    2051500753, 2051500759, 2051600862, 2051700864,  // sending: shifted frames whose sums match
    2051800903,
};

const char* to_string(outcome o)
{
    switch (o) {
    case outcome::acked_identical: return "ACK, identical";
    case outcome::cancelled: return "cancelled";
    case outcome::stalled: return "stalled";
    case outcome::acked_different: return "ACK, DIFFERENT FILE";
    case outcome::unexplained: return "UNEXPLAINED";
    }
    return "?";
}

struct tally {
    unsigned acked_identical = 0;
    unsigned cancelled = 0;
    unsigned stalled = 0;
    unsigned acked_different = 0;
    unsigned beyond_checksum = 0;  // of acked_different: seeds of BEYOND_THE_CHECKSUM
    std::vector<uint64_t> beyond_seeds;
    unsigned unexplained = 0;
    unsigned damaged_transfers = 0;  // transfers the line touched at all
    noise_counts to_client;
    noise_counts from_client;
    std::vector<std::string> findings;

    void add(outcome o)
    {
        switch (o) {
        case outcome::acked_identical: ++acked_identical; break;
        case outcome::cancelled: ++cancelled; break;
        case outcome::stalled: ++stalled; break;
        case outcome::acked_different: ++acked_different; break;
        case outcome::unexplained: ++unexplained; break;
        }
    }
    void add_noise(const noisy_line& line)
    {
        const noise_counts& to = line.counts(direction::to_client);
        const noise_counts& from = line.counts(direction::from_client);
        if (to.total() + from.total() > 0)
            ++damaged_transfers;
        to_client.flips += to.flips;
        to_client.drops += to.drops;
        to_client.duplicates += to.duplicates;
        to_client.garbage_runs += to.garbage_runs;
        from_client.flips += from.flips;
        from_client.drops += from.drops;
        from_client.duplicates += from.duplicates;
        from_client.garbage_runs += from.garbage_runs;
    }
    std::string summary(const char* what, unsigned shard) const
    {
        std::ostringstream out;
        out << "soak " << what << " shard " << shard << ": " << TRANSFERS_PER_SHARD << " transfers, "
            << damaged_transfers << " damaged; ACK identical " << acked_identical << ", cancelled " << cancelled
            << ", stalled " << stalled << ", ACK different " << acked_different << " (beyond the checksum "
            << beyond_checksum;
        for (size_t i = 0; i < beyond_seeds.size(); ++i)
            out << (i == 0 ? ": seed " : ", ") << beyond_seeds[i];
        out << "), unexplained " << unexplained << "; faults to client: " << to_client.flips << " flips, " << to_client.drops
            << " drops, " << to_client.duplicates << " doubled, " << to_client.garbage_runs
            << " garbage runs; from client: " << from_client.flips << " flips, " << from_client.drops << " drops, "
            << from_client.duplicates << " doubled, " << from_client.garbage_runs << " garbage runs";
        return out.str();
    }
};

// The client's messages for the ways it cancels or sees the host cancel.
bool shows_a_cancel(const std::string& console)
{
    const char* messages[] = {
        "<< Cancelled due to excessive errors >>", "<< HOST CANCELLED! >>", "<< Error: Recv'd: ",
        "opening (creating) file", "opening file", "is too long (at most", "writing to file >>",
        "only wrote", " Receiver Cancelled!",
    };
    for (const char* message : messages)
        if (console.find(message) != std::string::npos)
            return true;
    return false;
}

struct transfer_plan {
    uint64_t seed;
    std::string name;
    std::string data;
};

transfer_plan plan_for(unsigned shard, unsigned index)
{
    transfer_plan plan;
    plan.seed = BASE_SEED + shard * 100000 + index;
    std::mt19937_64 random(plan.seed);
    plan.data = pattern_bytes(std::uniform_int_distribution<size_t>(0, LARGEST_FILE)(random),
                             static_cast<unsigned>(plan.seed));
    plan.name = "S" + std::to_string(shard) + "_" + std::to_string(index) + ".BIN";
    return plan;
}

// What the line did, for a finding: enough to see the faults and replay the seed.
std::string describe_finding(const transfer_plan& plan, outcome o, const noisy_line& line, const std::string& console)
{
    std::ostringstream out;
    out << to_string(o) << ": seed " << plan.seed << ", " << plan.data.size() << " bytes\n";
    for (direction way : {direction::to_client, direction::from_client}) {
        const noise_counts& c = line.counts(way);
        out << (way == direction::to_client ? "host wrote " : "client wrote ") << line.carried(way).size()
            << " bytes with " << c.flips << " flips, " << c.drops << " drops, " << c.duplicates << " doubled, "
            << c.garbage_runs << " garbage runs; the other end got:\n  " << show_bytes(line.delivered(way)) << "\n";
    }
    out << "console: " << show_bytes(console);
    return out.str();
}

// An ACK with a different file, or an end that fits no outcome, is a finding,
// unless it is one of the seeds beyond the checksum.
void note_finding(const transfer_plan& plan, outcome o, const noisy_line& line, const std::string& console,
                  tally& counts)
{
    if (o == outcome::acked_different && BEYOND_THE_CHECKSUM.count(plan.seed) != 0) {
        ++counts.beyond_checksum;
        counts.beyond_seeds.push_back(plan.seed);
        return;
    }
    if (o == outcome::acked_different || o == outcome::unexplained)
        counts.findings.push_back(describe_finding(plan, o, line, console));
}

class soak : public test_support::transfer_fixture, public testing::WithParamInterface<unsigned> {
protected:
    // The host's side of one transfer: the exchange over the noisy line, then
    // a wait for the client, unless the host gave up on a stalled line: then
    // the close at once is what ends the client's wait.
    template <typename Exchange>
    void serve(host_session& session, const std::shared_ptr<noisy_line>& line, Exchange exchange)
    {
        session.set_line(line);
        transfer_end end = exchange(session);
        if (client_returned(line_went_quiet(end) ? milliseconds(0) : LAST_WORD_WAIT))
            session.read_to_end(wait_limit);  // the client's last bytes, for the line's record
    }

    static void options_for_noise(transfer_options& options)
    {
        options.answer_timeout = ANSWER_TIMEOUT;
        options.send_command = false;  // the relay's part; the routine is called directly
    }

    outcome receive_one(const transfer_plan& plan, tally& counts)
    {
        auto line = std::make_shared<noisy_line>(plan.seed, line_noise(), line_noise());
        push_options options;
        options_for_noise(options);
        options.name = plan.name;
        options.data = plan.data;
        transfer_report report;
        bool host_closed_first = false;
        std::set<std::string> before = work_entries();
        auto exchange = [&](host_session& s) {
            report = push_file(s, options);
            return report.end;
        };
        run([&](host_session& session) { serve(session, line, exchange); },
            [&](HFILE pipe) {
                receive_file(pipe);
                host_closed_first = host_closed();
            });
        std::string console = shown();
        counts.add_noise(*line);
        std::set<std::string> after = work_entries();
        EXPECT_TRUE(outside_entries().empty()) << "seed " << plan.seed;

        const std::string& client_bytes = line->carried(direction::from_client);
        uint8_t last = client_bytes.empty() ? 0 : static_cast<uint8_t>(client_bytes.back());
        outcome o;
        if (host_closed_first) {
            o = outcome::stalled;
        } else if (shows_a_cancel(console)) {
            o = outcome::cancelled;
        } else if (last == ACK) {
            std::set<std::string> expected = before;
            expected.insert(plan.name);
            bool same = after == expected && read_work_file(plan.name) == plan.data;
            o = same ? outcome::acked_identical : outcome::acked_different;
        } else {
            o = outcome::unexplained;
        }
        note_finding(plan, o, *line, console, counts);
        // Each transfer starts from the same folder.
        for (const std::string& name : after)
            if (!before.count(name))
                std::filesystem::remove(std::filesystem::path(work_) / name);
        return o;
    }

    outcome send_one(const transfer_plan& plan, tally& counts)
    {
        auto line = std::make_shared<noisy_line>(plan.seed, line_noise(), line_noise());
        write_work_file(plan.name, plan.data);
        pull_options options;
        options_for_noise(options);
        options.name = plan.name;
        pull_report report;
        std::set<std::string> before = work_entries();
        auto exchange = [&](host_session& s) {
            report = pull_file(s, options);
            return report.end;
        };
        run([&](host_session& session) { serve(session, line, exchange); }, [](HFILE pipe) { send_file(pipe); });
        std::string console = shown();
        counts.add_noise(*line);
        EXPECT_TRUE(outside_entries().empty()) << "seed " << plan.seed;
        EXPECT_EQ(work_entries(), before) << "seed " << plan.seed;
        EXPECT_EQ(read_work_file(plan.name), plan.data) << "the file sent is never changed; seed " << plan.seed;

        outcome o;
        switch (report.end) {
        case transfer_end::acked:
            o = report.data == plan.data ? outcome::acked_identical : outcome::acked_different;
            break;
        case transfer_end::client_cancelled:
        case transfer_end::host_cancelled:
        case transfer_end::size_mismatch:
        case transfer_end::too_many_naks:
            o = outcome::cancelled;
            break;
        case transfer_end::timed_out:
        case transfer_end::too_much_noise:
        case transfer_end::client_closed:
            o = outcome::stalled;
            break;
        default:
            o = outcome::unexplained;
            break;
        }
        note_finding(plan, o, *line, console, counts);
        std::filesystem::remove(std::filesystem::path(work_) / plan.name);
        return o;
    }

    void report_and_check(const tally& counts, const char* what)
    {
        std::string summary = counts.summary(what, GetParam());
        std::cerr << summary << std::endl;
        RecordProperty("summary", summary);
        // Standard output is the client's console here, so findings go to
        // standard error as well.
        for (const std::string& finding : counts.findings) {
            std::cerr << finding << std::endl;
            ADD_FAILURE() << finding;
        }
        EXPECT_EQ(counts.acked_different, counts.beyond_checksum) << summary;
        EXPECT_EQ(counts.unexplained, 0u) << summary;
        // The noise is strong enough to matter and weak enough to let most through.
        EXPECT_GT(counts.acked_identical, TRANSFERS_PER_SHARD / 3) << summary;
        EXPECT_GT(counts.damaged_transfers, TRANSFERS_PER_SHARD / 4) << summary;
    }
};

TEST_P(soak, receiving)
{
    tally counts;
    for (unsigned i = 0; i < TRANSFERS_PER_SHARD; ++i)
        counts.add(receive_one(plan_for(GetParam(), i), counts));
    report_and_check(counts, "receiving");
}

TEST_P(soak, sending)
{
    tally counts;
    for (unsigned i = 0; i < TRANSFERS_PER_SHARD; ++i)
        counts.add(send_one(plan_for(GetParam() + SHARDS, i), counts));
    report_and_check(counts, "sending");
}

INSTANTIATE_TEST_SUITE_P(shards, soak, testing::Range(0u, SHARDS));

}  // namespace
}  // namespace reliability
