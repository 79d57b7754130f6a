// The script a test sets up and what the stand-in records.

#include <algorithm>
#include <cstdio>

#include "scripted_state.h"

namespace scripted {

namespace detail {

state& the_state()
{
    // Never destroyed: threads that stopped for good may outlive main().
    static state* instance = new state;
    return *instance;
}

thread_local long thread_generation = -1;

[[noreturn]] void stop_thread(lock& held)
{
    held.unlock();
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

void gate(lock& held)
{
    state& st = the_state();
    for (;;) {
        if (st.ending || (thread_generation >= 0 && thread_generation != static_cast<long>(st.generation)))
            stop_thread(held);
        if (st.s.hold_depth == 0 || st.s.holder == std::this_thread::get_id())
            return;
        ++st.s.gated;
        st.watch_cv.notify_all();
        st.gate_cv.wait(held);
        --st.s.gated;
    }
}

void log_call(lock&, std::string line)
{
    state& st = the_state();
    if (!st.s.logging)
        return;
    st.s.rec.calls.push_back(std::move(line));
    st.watch_cv.notify_all();
}

record snapshot_locked(lock&)
{
    const script& s = the_state().s;
    record rec = s.rec;
    for (const auto& [name, data] : s.files)
        rec.files[name] = *data;
    for (const auto& [handle, open] : s.handles)
        rec.open_files.push_back(open.name);
    return rec;
}

}  // namespace detail

using namespace detail;

namespace {

state& locked(lock& held)
{
    state& st = the_state();
    held = lock(st.m);
    return st;
}

}  // namespace

void reset()
{
    lock held;
    state& st = locked(held);
    ++st.generation;
    for (auto& t : st.threads)
        t.detach();
    st.threads.clear();
    st.s = script{};
    st.gate_cv.notify_all();
    st.input_cv.notify_all();
    st.watch_cv.notify_all();
}

// ---------------------------------------------------------------- pipe

pipe_item byte_item(UCHAR byte) { return {pipe_item::kind::byte, byte, NO_ERROR}; }
pipe_item result_item(USHORT code) { return {pipe_item::kind::result, 0, code}; }
pipe_item empty_item() { return {pipe_item::kind::empty, 0, NO_ERROR}; }
pipe_item more_data_item(UCHAR byte) { return {pipe_item::kind::more_data, byte, ERROR_MORE_DATA}; }
pipe_item arrival_item() { return {pipe_item::kind::arrival, 0, NO_ERROR}; }

std::vector<pipe_item> byte_items(std::string_view bytes)
{
    std::vector<pipe_item> items;
    for (char c : bytes)
        items.push_back(byte_item(static_cast<UCHAR>(c)));
    return items;
}

std::vector<pipe_item> arriving(const std::vector<std::string>& pieces)
{
    std::vector<pipe_item> items;
    for (const std::string& piece : pieces) {
        if (!items.empty())
            items.push_back(arrival_item());
        std::vector<pipe_item> bytes = byte_items(piece);
        items.insert(items.end(), bytes.begin(), bytes.end());
    }
    return items;
}

void add_pipe_items(const std::vector<pipe_item>& items)
{
    lock held;
    state& st = locked(held);
    st.s.pipe_reads.insert(st.s.pipe_reads.end(), items.begin(), items.end());
}

void add_pipe_bytes(std::string_view bytes) { add_pipe_items(byte_items(bytes)); }
void add_pipe_result(USHORT code) { add_pipe_items({result_item(code)}); }
void add_pipe_empty_read() { add_pipe_items({empty_item()}); }
void add_pipe_more_data(UCHAR byte) { add_pipe_items({more_data_item(byte)}); }

void set_pipe_final_result(USHORT code)
{
    lock held;
    locked(held).s.pipe_final = code;
}

void add_pipe_open_result(USHORT code)
{
    lock held;
    locked(held).s.open_results.push_back(code);
}

void add_pipe_peek_result(USHORT code, unsigned times)
{
    lock held;
    state& st = locked(held);
    for (unsigned i = 0; i < times; ++i)
        st.s.peek_results.push_back(code);
}

void add_pipe_write_result(USHORT code, unsigned times)
{
    lock held;
    state& st = locked(held);
    for (unsigned i = 0; i < times; ++i)
        st.s.write_results.push_back(code);
}

void set_pipe_feed(pipe_feed feed)
{
    lock held;
    locked(held).s.feed = feed ? std::make_shared<pipe_feed>(std::move(feed)) : nullptr;
}

bool wait_for_pipe_bytes(std::size_t count, std::chrono::milliseconds timeout)
{
    lock held;
    state& st = locked(held);
    return st.watch_cv.wait_for(held, timeout, [&] { return st.s.pipe_delivered.size() >= count; });
}

// ---------------------------------------------------------------- console, keyboard

void set_stdin_type(USHORT type, USHORT result)
{
    lock held;
    state& st = locked(held);
    st.s.stdin_type = type;
    st.s.stdin_type_result = result;
}

void set_handle_state(HFILE handle, USHORT state_word)
{
    lock held;
    locked(held).s.handle_states[handle] = state_word;
}

void add_stdin_bytes(std::string_view bytes)
{
    lock held;
    locked(held).s.stdin_bytes.append(bytes);
}

void add_key(UCHAR character, UCHAR scan, UCHAR status)
{
    lock held;
    state& st = locked(held);
    KBDKEYINFO key{};
    key.chChar = character;
    key.chScan = scan;
    key.fbStatus = status;
    st.s.keys.push_back(key);
    st.input_cv.notify_all();
}

void add_keys(std::string_view characters)
{
    for (char c : characters)
        add_key(static_cast<UCHAR>(c), 0);
}

// ---------------------------------------------------------------- files

void put_file(const std::string& name, std::string_view bytes)
{
    lock held;
    locked(held).s.files[name] = std::make_shared<std::string>(bytes);
}

std::optional<std::string> file(const std::string& name)
{
    lock held;
    state& st = locked(held);
    auto found = st.s.files.find(name);
    if (found == st.s.files.end())
        return std::nullopt;
    return *found->second;
}

std::vector<std::string> file_names()
{
    lock held;
    state& st = locked(held);
    std::vector<std::string> names;
    for (const auto& entry : st.s.files)
        names.push_back(entry.first);
    return names;
}

void fail_open(const std::string& name, USHORT code)
{
    lock held;
    locked(held).s.open_failures[name] = code;
}

void leave_folder(const std::string& name)
{
    lock held;
    locked(held).s.outside_names.insert(name);
}

void fail_write(const std::string& name, unsigned nth, USHORT code)
{
    lock held;
    locked(held).s.write_faults[name].push_back({nth, code, false});
}

void short_write(const std::string& name, unsigned nth, USHORT count)
{
    lock held;
    locked(held).s.write_faults[name].push_back({nth, count, true});
}

void fail_read(const std::string& name, unsigned nth, USHORT code)
{
    lock held;
    locked(held).s.read_faults[name].push_back({nth, code, false});
}

// ---------------------------------------------------------------- time, threads

void set_sleep_scale(double scale)
{
    lock held;
    locked(held).s.sleep_scale = scale < 0 ? 0 : scale;
}

void fail_thread_start(unsigned nth)
{
    lock held;
    locked(held).s.failing_thread_starts.insert(nth);
}

bool wait_for_threads(std::chrono::milliseconds timeout)
{
    lock held;
    state& st = locked(held);
    if (!st.watch_cv.wait_for(held, timeout, [&] { return st.s.threads_running == 0; }))
        return false;
    // They have all returned; joining them leaves the process with one thread
    // again, which a later fork under ThreadSanitizer needs.
    std::vector<std::thread> done = std::move(st.threads);
    st.threads.clear();
    held.unlock();
    for (auto& t : done)
        t.join();
    return true;
}

bool wait_for_gated(unsigned count, std::chrono::milliseconds timeout)
{
    lock held;
    state& st = locked(held);
    return st.watch_cv.wait_for(held, timeout, [&] { return st.s.gated >= count; });
}

bool wait_for_call(std::string_view call, unsigned times, std::chrono::milliseconds timeout)
{
    lock held;
    state& st = locked(held);
    std::size_t scanned = 0;
    unsigned seen = 0;
    return st.watch_cv.wait_for(held, timeout, [&] {
        const auto& calls = st.s.rec.calls;
        if (calls.size() < scanned) {  // a reset in between
            scanned = 0;
            seen = 0;
        }
        for (; scanned < calls.size(); ++scanned)
            if (calls[scanned] == call)
                ++seen;
        return seen >= times;
    });
}

// ---------------------------------------------------------------- records

void set_call_logging(bool on)
{
    lock held;
    locked(held).s.logging = on;
}

void set_exit_throws(bool on)
{
    lock held;
    locked(held).s.exit_throws = on;
}

record snapshot()
{
    lock held;
    locked(held);
    return snapshot_locked(held);
}

std::string record::stdout_bytes() const
{
    std::string all;
    for (const auto& w : stdout_writes)
        all += w;
    return all;
}

std::string record::pipe_bytes() const
{
    std::string all;
    for (const auto& w : pipe_writes)
        all.append(w.bytes, 0, w.written);
    return all;
}

std::size_t record::count(std::string_view call) const
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<std::string> record::calls_starting_with(const std::vector<std::string_view>& prefixes) const
{
    std::vector<std::string> chosen;
    for (const auto& line : calls)
        for (std::string_view prefix : prefixes)
            if (std::string_view(line).substr(0, prefix.size()) == prefix) {
                chosen.push_back(line);
                break;
            }
    return chosen;
}

std::string escape(std::string_view bytes)
{
    std::string out;
    for (char c : bytes) {
        auto u = static_cast<unsigned char>(c);
        switch (u) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u >= 0x20 && u <= 0x7E) {
                out += c;
            } else {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02x", u);
                out += hex;
            }
        }
    }
    return out;
}

}  // namespace scripted
