// The platform calls of os2_calls.h, played from the script.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <system_error>
#include <unistd.h>

#include "platform/confined_names.h"
#include "platform/platform_start.h"
#include "scripted_state.h"

using namespace scripted;
using namespace scripted::detail;

namespace {

constexpr USHORT ERROR_CRITSEC_UNDERFLOW = 309;
constexpr USHORT ACTION_EXISTED = 1;
constexpr USHORT ACTION_CREATED = 2;
constexpr USHORT ACTION_REPLACED = 3;
constexpr USHORT ACCESS_WRITEONLY = 1;

// Holds the state lock for one platform call and passes the critical
// section's gate on the way in and on the way out.
class call {
public:
    call() : st_(the_state()), held_(st_.m) { gate(held_); }
    ~call()
    {
        if (held_.owns_lock())
            gate(held_);
    }
    call(const call&) = delete;
    call& operator=(const call&) = delete;

    state& st() { return st_; }
    script& s() { return st_.s; }
    lock& held() { return held_; }
    void log(std::string line) { log_call(held_, std::move(line)); }

private:
    state& st_;
    lock held_;
};

std::string quoted(std::string_view bytes) { return "\"" + escape(bytes) + "\""; }

std::string hex4(USHORT value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

bool is_pipe_name(const char* name)
{
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    return slash(name[0]) && slash(name[1]);
}

// The fault that applies to call number `done` on a file, if any.
const file_fault* fault_for(const std::map<std::string, std::vector<file_fault>>& faults, const std::string& name,
                            unsigned done)
{
    auto found = faults.find(name);
    if (found == faults.end())
        return nullptr;
    for (const auto& fault : found->second)
        if (fault.nth == 0 || fault.nth == done)
            return &fault;
    return nullptr;
}

HFILE free_file_handle(const script& s)
{
    HFILE handle = FIRST_FILE_HANDLE;
    while (s.handles.count(handle) != 0)
        ++handle;
    return handle;
}

bool known_handle(const script& s, HFILE handle)
{
    return handle == STANDARD_INPUT || handle == STANDARD_OUTPUT || handle == PIPE_HANDLE ||
           s.handles.count(handle) != 0;
}

// A read that starts at an arrival has waited for the bytes after it.
void pass_arrivals(script& s)
{
    while (!s.pipe_reads.empty() && s.pipe_reads.front().what == pipe_item::kind::arrival)
        s.pipe_reads.pop_front();
}

// Takes the items of one pipe read from the front of the script.
USHORT read_pipe_items(script& s, UCHAR* buffer, USHORT count, USHORT* count_read)
{
    pass_arrivals(s);
    if (s.pipe_reads.empty())
        return s.pipe_final;
    pipe_item first = s.pipe_reads.front();
    switch (first.what) {
    case pipe_item::kind::byte: {
        USHORT taken = 0;
        while (taken < count && !s.pipe_reads.empty() && s.pipe_reads.front().what == pipe_item::kind::byte) {
            buffer[taken++] = s.pipe_reads.front().value;
            s.pipe_reads.pop_front();
        }
        *count_read = taken;
        return NO_ERROR;
    }
    case pipe_item::kind::more_data:
        s.pipe_reads.pop_front();
        buffer[0] = first.value;
        *count_read = 1;
        return ERROR_MORE_DATA;
    case pipe_item::kind::empty:
        s.pipe_reads.pop_front();
        return NO_ERROR;
    case pipe_item::kind::result:
        s.pipe_reads.pop_front();
        return first.code;
    case pipe_item::kind::arrival:
        break;  // passed above
    }
    return NO_ERROR;
}

USHORT read_pipe(call& c, UCHAR* buffer, USHORT count, USHORT* count_read)
{
    script& s = c.s();
    s.rec.pipe_read_counts.push_back(count);
    if (count == 0)
        return NO_ERROR;
    // Another reader may be asking the feed; its answer may serve this read.
    while (s.feeding) {
        c.st().input_cv.wait(c.held());
        gate(c.held());
    }
    pass_arrivals(s);
    if (s.pipe_reads.empty() && s.feed) {
        std::shared_ptr<pipe_feed> feed = s.feed;
        pipe_feed_view view{s.pipe_delivered.substr(s.feed_seen), s.pipe_delivered.size(), s.feed_calls};
        unsigned generation = c.st().generation;
        s.feeding = true;
        c.held().unlock();
        std::vector<pipe_item> items;
        std::exception_ptr failure;
        try {
            items = (*feed)(view);
        } catch (...) {
            failure = std::current_exception();
        }
        c.held().lock();
        if (c.st().generation == generation) {
            script& now = c.s();
            now.feeding = false;
            now.feed_seen = view.written;
            ++now.feed_calls;
            now.pipe_reads.insert(now.pipe_reads.end(), items.begin(), items.end());
        }
        c.st().input_cv.notify_all();
        if (failure) {  // the test's own fault: pass it on
            c.held().unlock();
            std::rethrow_exception(failure);
        }
        gate(c.held());
    }
    return read_pipe_items(c.s(), buffer, count, count_read);
}

USHORT read_file(script& s, open_file& open, UCHAR* buffer, USHORT count, USHORT* count_read)
{
    if (open.access == ACCESS_WRITEONLY)
        return ERROR_ACCESS_DENIED;
    unsigned done = ++s.reads_done[open.name];
    if (const file_fault* fault = fault_for(s.read_faults, open.name, done))
        return fault->code;
    const std::string& data = *open.data;
    std::size_t left = open.position < data.size() ? data.size() - open.position : 0;
    USHORT taken = static_cast<USHORT>(left < count ? left : count);
    if (taken > 0)
        std::memcpy(buffer, data.data() + open.position, taken);
    open.position += taken;
    *count_read = taken;
    return NO_ERROR;
}

USHORT write_file(script& s, open_file& open, const char* bytes, USHORT count, USHORT* count_written)
{
    if (open.access == OPEN_ACCESS_READONLY)
        return ERROR_ACCESS_DENIED;
    unsigned done = ++s.writes_done[open.name];
    USHORT stored = count;
    if (const file_fault* fault = fault_for(s.write_faults, open.name, done)) {
        if (!fault->short_count)
            return fault->code;
        stored = fault->code < count ? fault->code : count;
    }
    std::string& data = *open.data;
    if (data.size() < open.position + stored)
        data.resize(open.position + stored, '\0');
    data.replace(open.position, stored, bytes, stored);
    open.position += stored;
    *count_written = stored;
    if (std::find(s.rec.written_files.begin(), s.rec.written_files.end(), open.name) == s.rec.written_files.end())
        s.rec.written_files.push_back(open.name);
    return NO_ERROR;
}

struct thread_launch {
    void (*start)(void*);
    void* argument;
    long generation;
};

void run_thread(thread_launch launch)
{
    thread_generation = launch.generation;
    launch.start(launch.argument);
    lock held(the_state().m);
    state& st = the_state();
    if (static_cast<long>(st.generation) == launch.generation && st.s.threads_running > 0)
        --st.s.threads_running;
    st.watch_cv.notify_all();
}

}  // namespace

USHORT DosOpen(const char* name, HFILE* handle, USHORT* action, ULONG, USHORT, USHORT open_flags, USHORT open_mode,
               ULONG)
{
    call c;
    c.log("DosOpen " + quoted(name != nullptr ? name : "") + " " + hex4(open_flags) + " " + hex4(open_mode));
    if (name == nullptr || handle == nullptr || action == nullptr)
        return ERROR_INVALID_PARAMETER;
    script& s = c.s();

    if (is_pipe_name(name)) {
        USHORT result = NO_ERROR;
        if (!s.open_results.empty()) {
            result = s.open_results.front();
            s.open_results.pop_front();
        }
        if (result == NO_ERROR) {
            *handle = PIPE_HANDLE;
            *action = ACTION_EXISTED;
        }
        return result;
    }

    std::string file_name = name;
    auto failure = s.open_failures.find(file_name);
    if (failure != s.open_failures.end())
        return failure->second;
    if (file_name.empty())
        return ERROR_FILE_NOT_FOUND;
    USHORT access = open_mode & 0x7;
    if (access > OPEN_ACCESS_READWRITE)
        return ERROR_INVALID_PARAMETER;

    std::shared_ptr<std::string> data;
    USHORT done = 0;
    auto existing = s.files.find(file_name);
    if (existing != s.files.end()) {
        switch (open_flags & 0x0F) {
        case 0x00: return ERROR_FILE_EXISTS;
        case 0x01: done = ACTION_EXISTED; break;
        case 0x02: done = ACTION_REPLACED; existing->second->clear(); break;
        default: return ERROR_INVALID_PARAMETER;
        }
        data = existing->second;
    } else {
        switch (open_flags & 0xF0) {
        case 0x00: return ERROR_FILE_NOT_FOUND;
        case 0x10: break;
        default: return ERROR_INVALID_PARAMETER;
        }
        data = std::make_shared<std::string>();
        s.files[file_name] = data;
        done = ACTION_CREATED;
        if (std::find(s.rec.written_files.begin(), s.rec.written_files.end(), file_name) ==
            s.rec.written_files.end())
            s.rec.written_files.push_back(file_name);
    }
    HFILE given = free_file_handle(s);
    s.handles[given] = open_file{file_name, data, 0, access};
    *handle = given;
    *action = done;
    return NO_ERROR;
}

USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* count_read)
{
    call c;
    c.log("DosRead " + std::to_string(handle));
    if (count_read == nullptr || (buffer == nullptr && count > 0))
        return ERROR_INVALID_PARAMETER;
    *count_read = 0;
    auto* bytes = static_cast<UCHAR*>(buffer);
    script& s = c.s();

    if (handle == PIPE_HANDLE)
        return read_pipe(c, bytes, count, count_read);
    if (handle == STANDARD_INPUT) {
        std::size_t left = s.stdin_bytes.size() - s.stdin_used;
        USHORT taken = static_cast<USHORT>(left < count ? left : count);
        if (taken > 0)
            std::memcpy(bytes, s.stdin_bytes.data() + s.stdin_used, taken);
        s.stdin_used += taken;
        *count_read = taken;
        return NO_ERROR;
    }
    if (handle == STANDARD_OUTPUT)
        return ERROR_ACCESS_DENIED;
    auto open = s.handles.find(handle);
    if (open == s.handles.end())
        return ERROR_INVALID_HANDLE;
    return read_file(s, open->second, bytes, count, count_read);
}

USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* count_written)
{
    call c;
    if (buffer == nullptr && count > 0) {
        c.log("DosWrite " + std::to_string(handle));
        return ERROR_INVALID_PARAMETER;
    }
    std::string bytes;
    if (buffer != nullptr)
        bytes.assign(static_cast<const char*>(buffer), count);
    c.log("DosWrite " + std::to_string(handle) + " " + quoted(bytes));
    if (count_written == nullptr)
        return ERROR_INVALID_PARAMETER;
    *count_written = 0;
    script& s = c.s();

    if (handle == STANDARD_OUTPUT) {
        s.rec.stdout_writes.push_back(std::move(bytes));
        *count_written = count;
        return NO_ERROR;
    }
    if (handle == PIPE_HANDLE) {
        USHORT result = NO_ERROR;
        if (!s.write_results.empty()) {
            result = s.write_results.front();
            s.write_results.pop_front();
        }
        USHORT written = result == NO_ERROR ? count : 0;
        s.pipe_delivered.append(bytes, 0, written);
        s.rec.pipe_writes.push_back({std::move(bytes), result, written});
        *count_written = written;
        c.st().watch_cv.notify_all();
        return result;
    }
    if (handle == STANDARD_INPUT)
        return ERROR_ACCESS_DENIED;
    auto open = s.handles.find(handle);
    if (open == s.handles.end())
        return ERROR_INVALID_HANDLE;
    return write_file(s, open->second, bytes.data(), count, count_written);
}

USHORT DosPeekNmPipe(HFILE handle, void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state)
{
    call c;
    c.log("DosPeekNmPipe " + std::to_string(handle));
    if (count == nullptr || (buffer == nullptr && size > 0))
        return ERROR_INVALID_PARAMETER;
    *count = 0;
    script& s = c.s();
    if (handle != PIPE_HANDLE)
        return known_handle(s, handle) ? ERROR_BAD_PIPE : ERROR_INVALID_HANDLE;
    USHORT result = NO_ERROR;
    if (!s.peek_results.empty()) {
        result = s.peek_results.front();
        s.peek_results.pop_front();
    }
    std::size_t arrived = 0;
    while (result == NO_ERROR && arrived < s.pipe_reads.size() &&
           s.pipe_reads[arrived].what == pipe_item::kind::byte)
        ++arrived;
    USHORT copied = static_cast<USHORT>(arrived < size ? arrived : size);
    for (USHORT i = 0; i < copied; ++i)
        static_cast<UCHAR*>(buffer)[i] = s.pipe_reads[i].value;
    *count = copied;
    if (available != nullptr) {
        available->cbpipe = static_cast<USHORT>(arrived < 0xFFFF ? arrived : 0xFFFF);
        available->cbmessage = 0;
    }
    if (state != nullptr)
        *state = s.pipe_reads.empty() && !s.feed ? NP_STATE_CLOSING : NP_STATE_CONNECTED;
    return result;
}

// Played as the peek, the read and the console write it stands for, each
// recorded as made.
USHORT pipe_show_arrived(HFILE pipe, UCHAR stop, UCHAR other_stop, USHORT* count)
{
    std::string arrived(0xFFFF, '\0');
    auto* bytes = reinterpret_cast<UCHAR*>(arrived.data());
    USHORT peeked = 0;
    AVAILDATA available{};
    USHORT state = 0;
    *count = 0;
    if (DosPeekNmPipe(pipe, bytes, 0xFFFF, &peeked, &available, &state) != NO_ERROR)
        return NO_ERROR;
    auto run = static_cast<USHORT>(std::find_if(bytes, bytes + peeked, [&](UCHAR b) {
                                       return b == stop || b == other_stop;
                                   }) - bytes);
    if (run == 0)
        return NO_ERROR;
    USHORT result = DosRead(pipe, bytes, run, count);
    if ((result == NO_ERROR || result == ERROR_MORE_DATA) && *count != 0) {
        USHORT written = 0;
        DosWrite(STANDARD_OUTPUT, bytes, *count, &written);
    }
    return result;
}

USHORT DosClose(HFILE handle)
{
    call c;
    c.log("DosClose " + std::to_string(handle));
    script& s = c.s();
    if (s.handles.erase(handle) != 0)
        return NO_ERROR;
    return known_handle(s, handle) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

USHORT DosChgFilePtr(HFILE handle, LONG distance, USHORT method, ULONG* new_position)
{
    call c;
    c.log("DosChgFilePtr " + std::to_string(handle) + " " + std::to_string(distance) + " " + std::to_string(method));
    script& s = c.s();
    auto open = s.handles.find(handle);
    if (open == s.handles.end())
        return known_handle(s, handle) ? ERROR_GEN_FAILURE : ERROR_INVALID_HANDLE;
    if (new_position == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::int64_t base = 0;
    switch (method) {
    case FILE_BEGIN: base = 0; break;
    case FILE_CURRENT: base = open->second.position; break;
    case FILE_END: base = static_cast<std::int64_t>(open->second.data->size()); break;
    default: return ERROR_INVALID_PARAMETER;
    }
    std::int64_t target = base + distance;
    if (target < 0 || target > 0xFFFFFFFFLL)
        return ERROR_INVALID_PARAMETER;
    open->second.position = static_cast<ULONG>(target);
    *new_position = open->second.position;
    return NO_ERROR;
}

USHORT DosDelete(const char* name, ULONG)
{
    call c;
    c.log("DosDelete " + quoted(name != nullptr ? name : ""));
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    return c.s().files.erase(name) != 0 ? NO_ERROR : ERROR_FILE_NOT_FOUND;
}

// No platform call: neither logged nor gated.
bool name_stays_in_folder(const char* name)
{
    state& st = the_state();
    lock held(st.m);
    return st.s.outside_names.count(name) == 0;
}

USHORT DosBufReset(HFILE handle)
{
    call c;
    c.log("DosBufReset " + std::to_string(handle));
    return handle == 0xFFFF || known_handle(c.s(), handle) ? NO_ERROR : ERROR_INVALID_HANDLE;
}

USHORT DosSleep(ULONG milliseconds)
{
    call c;
    c.log("DosSleep " + std::to_string(milliseconds));
    c.s().rec.sleeps.push_back(milliseconds);
    double scaled = milliseconds * c.s().sleep_scale;
    c.held().unlock();
    if (scaled <= 0)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(scaled));
    c.held().lock();
    return NO_ERROR;
}

// The script owns the process: nothing to set up.
void platform_start() {}

void DosExit(USHORT action, USHORT status)
{
    record rec;
    {
        call c;
        c.log("DosExit " + std::to_string(action) + " " + std::to_string(status));
        if (!c.st().in_child && c.s().exit_throws) {
            c.held().unlock();
            throw process_exit{action, status};
        }
        if (!c.st().in_child) {
            c.held().unlock();
            std::fprintf(stderr,
                         "scripted platform: DosExit(%u, %u) called outside run_in_child; the process would end "
                         "here\n",
                         action, status);
            std::abort();
        }
        rec = snapshot_locked(c.held());
        // From now on every other thread stops at its next platform call.
        c.st().ending = true;
        c.st().gate_cv.notify_all();
        c.st().input_cv.notify_all();
        c.held().unlock();
    }
    if (!send_record(child_end::dos_exit, rec, action, status, ""))
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    _exit(status & 0xFF);
}

USHORT DosEnterCritSec()
{
    call c;
    c.log("DosEnterCritSec");
    script& s = c.s();
    // The gate has let this thread through, so the section is free or ours.
    s.holder = std::this_thread::get_id();
    ++s.hold_depth;
    return NO_ERROR;
}

USHORT DosExitCritSec()
{
    call c;
    c.log("DosExitCritSec");
    script& s = c.s();
    if (s.hold_depth == 0 || s.holder != std::this_thread::get_id())
        return ERROR_CRITSEC_UNDERFLOW;
    if (--s.hold_depth == 0) {
        s.holder = std::thread::id{};
        c.st().gate_cv.notify_all();
    }
    return NO_ERROR;
}

USHORT DosQHandType(HFILE handle, USHORT* type, USHORT* device_attribute)
{
    call c;
    c.log("DosQHandType " + std::to_string(handle));
    if (type == nullptr || device_attribute == nullptr)
        return ERROR_INVALID_PARAMETER;
    script& s = c.s();
    if (handle == STANDARD_INPUT) {
        if (s.stdin_type_result != NO_ERROR)
            return s.stdin_type_result;
        *type = s.stdin_type;
        *device_attribute = s.stdin_type == HANDTYPE_DEVICE ? 0x8081 : 0;
        return NO_ERROR;
    }
    if (handle == STANDARD_OUTPUT) {
        *type = HANDTYPE_DEVICE;
        *device_attribute = 0x8082;
        return NO_ERROR;
    }
    if (handle == PIPE_HANDLE) {
        *type = HANDTYPE_PIPE;
        *device_attribute = 0;
        return NO_ERROR;
    }
    if (s.handles.count(handle) == 0)
        return ERROR_INVALID_HANDLE;
    *type = HANDTYPE_FILE;
    *device_attribute = 0;
    return NO_ERROR;
}

USHORT DosQFHandState(HFILE handle, USHORT* state_word)
{
    call c;
    c.log("DosQFHandState " + std::to_string(handle));
    if (state_word == nullptr)
        return ERROR_INVALID_PARAMETER;
    script& s = c.s();
    if (!known_handle(s, handle))
        return ERROR_INVALID_HANDLE;
    auto kept = s.handle_states.find(handle);
    *state_word = kept != s.handle_states.end() ? kept->second : 0;
    return NO_ERROR;
}

USHORT DosSetFHandState(HFILE handle, USHORT state_word)
{
    call c;
    c.log("DosSetFHandState " + std::to_string(handle) + " " + hex4(state_word));
    script& s = c.s();
    if (!known_handle(s, handle))
        return ERROR_INVALID_HANDLE;
    s.rec.states_set.emplace_back(handle, state_word);
    s.handle_states[handle] = state_word;
    return NO_ERROR;
}

USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT)
{
    call c;
    c.log(wait == KBD_UNTIL_KEY ? "KbdCharIn wait"
          : wait == KBD_AT_ONCE ? "KbdCharIn nowait"
                                : "KbdCharIn " + std::to_string(wait));
    c.s().rec.key_waits.push_back(wait);
    if (key == nullptr || (wait != KBD_UNTIL_KEY && wait != KBD_AT_ONCE))
        return ERROR_INVALID_PARAMETER;

    if (c.s().keys.empty()) {
        if (wait == KBD_AT_ONCE) {
            key->fbStatus = 0;
            return NO_ERROR;
        }
        state& st = c.st();
        unsigned generation = st.generation;
        auto deadline = std::chrono::steady_clock::now() + wait_limit;
        for (;;) {
            if (st.ending)
                stop_thread(c.held());
            if (st.generation != generation) {  // reset meanwhile
                key->fbStatus = 0;
                return NO_ERROR;
            }
            if (!st.s.keys.empty())
                break;
            if (st.in_child) {
                st.input_cv.wait(c.held());
            } else if (st.input_cv.wait_until(c.held(), deadline) == std::cv_status::timeout &&
                       st.s.keys.empty()) {
                c.held().unlock();
                std::fprintf(stderr, "scripted platform: KbdCharIn waited %lld s for a key that was never added\n",
                             static_cast<long long>(wait_limit.count() / 1000));
                std::abort();
            }
        }
    }
    KBDKEYINFO next = c.s().keys.front();
    c.s().keys.pop_front();
    key->chChar = next.chChar;
    key->chScan = next.chScan;
    key->fbStatus = next.fbStatus;
    key->bNlsShift = 0;
    key->fsState = 0;
    key->time = 0;
    return NO_ERROR;
}

int _beginthread(void (*start)(void*), void* stack, unsigned stack_size, void* argument)
{
    call c;
    auto value = reinterpret_cast<std::uintptr_t>(argument);
    c.log("_beginthread " + std::to_string(value & 0xFFFF));
    script& s = c.s();
    unsigned nth = ++s.thread_calls;
    thread_start started{stack != nullptr, stack_size, value, -1};
    if (start == nullptr || s.failing_thread_starts.count(nth) != 0) {
        s.rec.thread_starts.push_back(started);
        return -1;
    }
    // The thread is created under the lock, so that its start is on record
    // before it can make a call (and perhaps end the process).
    std::thread thread;
    try {
        thread = std::thread(run_thread, thread_launch{start, argument, static_cast<long>(c.st().generation)});
    } catch (const std::system_error&) {
        s.rec.thread_starts.push_back(started);
        return -1;
    }
    ++s.threads_running;
    started.id = s.next_thread_id++;
    s.rec.thread_starts.push_back(started);
    // In the parent a test joins them through wait_for_threads; a child ends
    // with _exit, and there a thread never joined would count as leaked.
    if (c.st().in_child)
        thread.detach();
    else
        c.st().threads.push_back(std::move(thread));
    return started.id;
}
