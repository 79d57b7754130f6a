// The shared state behind the scripted platform calls. Internal to the
// library.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "scripted_platform.h"

namespace scripted::detail {

struct open_file {
    std::string name;
    std::shared_ptr<std::string> data;
    ULONG position = 0;
    USHORT access = 0;  // 0 read, 1 write, 2 both
};

struct file_fault {
    unsigned nth = 0;  // 0: every call
    USHORT code = 0;
    bool short_count = false;  // write only: code is the count written
};

// Everything a reset returns to its first values.
struct script {
    // pipe
    std::deque<pipe_item> pipe_reads;
    USHORT pipe_final = ERROR_BROKEN_PIPE;
    std::shared_ptr<pipe_feed> feed;
    bool feeding = false;
    std::size_t feed_seen = 0;
    unsigned feed_calls = 0;
    std::deque<USHORT> open_results;
    std::deque<USHORT> write_results;
    std::deque<USHORT> peek_results;
    std::string pipe_delivered;

    // console and keyboard
    USHORT stdin_type = HANDTYPE_DEVICE;
    USHORT stdin_type_result = NO_ERROR;
    std::map<HFILE, USHORT> handle_states;
    std::string stdin_bytes;
    std::size_t stdin_used = 0;
    std::deque<KBDKEYINFO> keys;

    // files
    std::map<std::string, std::shared_ptr<std::string>> files;
    std::map<HFILE, open_file> handles;
    std::map<std::string, USHORT> open_failures;
    std::set<std::string> outside_names;
    std::map<std::string, std::vector<file_fault>> write_faults;
    std::map<std::string, std::vector<file_fault>> read_faults;
    std::map<std::string, unsigned> writes_done;
    std::map<std::string, unsigned> reads_done;

    // time and threads
    double sleep_scale = 0.01;
    std::set<unsigned> failing_thread_starts;
    unsigned thread_calls = 0;
    int next_thread_id = 1;
    unsigned threads_running = 0;

    // critical section
    std::thread::id holder{};
    unsigned hold_depth = 0;
    unsigned gated = 0;

    bool logging = true;
    bool exit_throws = false;
    record rec;  // files and open_files are filled by snapshot()
};

struct state {
    std::mutex m;
    std::condition_variable gate_cv;   // the critical section was released
    std::condition_variable input_cv;  // keys were added, a feed finished
    std::condition_variable watch_cv;  // anything a test may wait for changed
    unsigned generation = 0;           // counts resets
    bool ending = false;               // the child is sending its record
    bool in_child = false;
    std::vector<std::thread> threads;  // started since the reset, not yet joined
    script s;
};

state& the_state();

// The generation of the reset a thread started by _beginthread belongs to;
// -1 on threads the library did not start.
extern thread_local long thread_generation;

using lock = std::unique_lock<std::mutex>;

// Waits at the critical section, on entering and on leaving every platform
// call. A thread left over from before a reset, or any thread once the child
// is ending, stops there for good.
void gate(lock& held);
[[noreturn]] void stop_thread(lock& held);

void log_call(lock& held, std::string line);
record snapshot_locked(lock& held);

// Sends the record to the parent (at most once per child); false when it had
// already been sent.
bool send_record(child_end end, const record& rec, USHORT action, USHORT status, const std::string& message);

}  // namespace scripted::detail
