// A scripted stand-in of the platform calls of os2_calls.h, for tests.
//
// A test links platform_scripted in place of the real layer, sets up a script
// (what the pipe delivers, which calls fail, which keys are typed, which files
// exist), runs program code, and then looks at what the program did: every
// call in order, the bytes it wrote to standard output and to the pipe, the
// files it left, its pauses. Code that ends the process with DosExit runs
// under run_in_child().
//
// All functions here and all platform calls are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os2_calls.h"
#include "wait_limit.h"

namespace scripted {

// The handle every successful pipe open returns.
inline constexpr HFILE PIPE_HANDLE = 5;
// Files get the lowest free handle from here on.
inline constexpr HFILE FIRST_FILE_HANDLE = 10;
// Bound of every wait of this library that has no timeout argument.
using test_support::wait_limit;

// ---------------------------------------------------------------- state

// Forgets the whole script and everything recorded. Threads started by
// _beginthread before the reset stop for good at their next platform call.
void reset();

// Resets on construction and on destruction.
class session {
public:
    session() { reset(); }
    ~session() { reset(); }
    session(const session&) = delete;
    session& operator=(const session&) = delete;
};

// ---------------------------------------------------------------- the pipe
//
// A name that starts with two slashes or backslashes (in any mix) is a pipe.
// Every pipe open consumes the next scripted open result (0 when none is
// left) and on success returns PIPE_HANDLE. Reads of PIPE_HANDLE consume the
// read script in order; once it is used up (and the feed, if any, has nothing
// more) every read returns the final result with count 0. A read of several
// bytes takes the byte items in a row at the front of the script, up to its
// count.
//
// DosPeekNmPipe on PIPE_HANDLE copies the byte items in a row at the front
// (those have arrived) without taking them and without asking the feed; an
// arrival item ends what has arrived. Its result is the next scripted peek
// result (0 when none is left); with any other result it copies nothing.
//
// pipe_show_arrived is played as the DosPeekNmPipe, DosRead and DosWrite to
// handle 1 that it stands for, each of them logged and recorded as made.

struct pipe_item {
    enum class kind : UCHAR {
        byte,       // result 0, one byte
        result,     // the code, count 0, buffer untouched
        empty,      // result 0, count 0
        more_data,  // result 234, one byte
        arrival,    // the bytes after it arrive later: a peek stops here, a
                    // read that starts here passes it (as if it had waited)
    };
    kind what = kind::byte;
    UCHAR value = 0;
    USHORT code = 0;
};

pipe_item byte_item(UCHAR byte);
pipe_item result_item(USHORT code);
pipe_item empty_item();
pipe_item more_data_item(UCHAR byte);
pipe_item arrival_item();
std::vector<pipe_item> byte_items(std::string_view bytes);
// Byte items of each piece, with an arrival item between pieces: they
// arrive one after the other.
std::vector<pipe_item> arriving(const std::vector<std::string>& pieces);

void add_pipe_bytes(std::string_view bytes);  // one byte item each
void add_pipe_result(USHORT code);
void add_pipe_empty_read();
void add_pipe_more_data(UCHAR byte);
void add_pipe_items(const std::vector<pipe_item>& items);
void set_pipe_final_result(USHORT code);  // 109 after a reset

void add_pipe_open_result(USHORT code);

// Results of the next pipe peeks, in order; 0 once they are used up.
void add_pipe_peek_result(USHORT code, unsigned times = 1);

// Results of the next pipe writes, in order; 0 once they are used up. A write
// delivers its bytes (and reports them all as written) only with result 0;
// any other result reports 0 bytes written.
void add_pipe_write_result(USHORT code, unsigned times = 1);

// Produces more read items when a pipe read finds the script used up, so a
// test can play the host. It runs on the reading thread with no lock held and
// may block (for instance in wait_for_pipe_bytes); an empty answer makes that
// read return the final result. Feeds are never called concurrently.
struct pipe_feed_view {
    std::string fresh;        // the bytes delivered to the pipe since the previous call
    std::size_t written = 0;  // how many bytes were delivered in all
    unsigned call = 0;        // 0 on the first call
};
using pipe_feed = std::function<std::vector<pipe_item>(const pipe_feed_view&)>;
void set_pipe_feed(pipe_feed feed);

// Waits until at least `count` bytes have been delivered to the pipe.
bool wait_for_pipe_bytes(std::size_t count, std::chrono::milliseconds timeout = wait_limit);

// ---------------------------------------------------------------- console

// What DosQHandType reports for handle 0: the type (1 after a reset) and the
// result. With a nonzero result the outputs are left as they were.
void set_stdin_type(USHORT type, USHORT result = NO_ERROR);
// The state DosQFHandState reports for a handle until DosSetFHandState sets
// another (0 after a reset).
void set_handle_state(HFILE handle, USHORT state);
// Raw bytes for DosRead on handle 0; once they are used up a read succeeds
// with count 0.
void add_stdin_bytes(std::string_view bytes);

// ---------------------------------------------------------------- keyboard
//
// KbdCharIn hands out queued records in order. In no-wait mode with none
// queued it sets fbStatus 0 (and nothing else) at once. In wait mode with none
// queued it waits until a record is added; in a run_in_child child it may
// wait until the process ends, elsewhere it gives up after wait_limit
// with a message on standard error and aborts, so a stuck test is noticed.

void add_key(UCHAR character, UCHAR scan, UCHAR status = 1);
void add_keys(std::string_view characters);  // plain keys, scan code 0

// ---------------------------------------------------------------- files
//
// Any other name is a file in an in-memory file system, keyed by the name
// exactly as the program passes it. Flags: low nibble 0 fails with 80 when
// the file exists, 1 opens it, 2 truncates it; high nibble 0 fails with 2 when
// it is missing, 1 creates it. Access (mode & 7): 0 read, 1 write, 2 both;
// a read on a write-only handle or a write on a read-only one gives 5. Sharing
// bits are ignored. A deleted file stays readable through handles still open.

void put_file(const std::string& name, std::string_view bytes);
std::optional<std::string> file(const std::string& name);
std::vector<std::string> file_names();

// Failures. `nth` counts the calls on files of that name since the reset,
// from 1; 0 means every call.
void fail_open(const std::string& name, USHORT code);
// name_stays_in_folder (platform/confined_names.h) says false for this name,
// as the real layer does for a name through a link out; true for the rest.
void leave_folder(const std::string& name);
void fail_write(const std::string& name, unsigned nth, USHORT code);
void short_write(const std::string& name, unsigned nth, USHORT count);
void fail_read(const std::string& name, unsigned nth, USHORT code);

// ---------------------------------------------------------------- time, threads

// DosSleep(ms) sleeps ms * scale milliseconds (0.01 after a reset; 0 yields).
void set_sleep_scale(double scale);
// The nth call of _beginthread (from 1) returns -1 without starting a thread.
void fail_thread_start(unsigned nth);
// Waits until every thread started by _beginthread since the reset returned,
// and joins them. A test that starts threads outside run_in_child calls it
// before it forks: under ThreadSanitizer a child of a process with several
// threads cannot start threads of its own.
bool wait_for_threads(std::chrono::milliseconds timeout = wait_limit);
// Waits until at least `count` threads wait at the critical section.
bool wait_for_gated(unsigned count, std::chrono::milliseconds timeout = wait_limit);
// Waits until the call log holds the line `call` at least `times` times.
bool wait_for_call(std::string_view call, unsigned times = 1,
                   std::chrono::milliseconds timeout = wait_limit);

// Off: calls are no longer added to the log (the other records go on), for
// tests that push much data through. On after a reset.
void set_call_logging(bool on);

// ---------------------------------------------------------------- records
//
// Call log lines, one per call, written when the call starts:
//   DosOpen "name" 0x0001 0x0042     DosRead 5          DosWrite 1 "text"
//   DosPeekNmPipe 5
//   DosClose 10                      DosChgFilePtr 10 0 2
//   DosDelete "name"                 DosBufReset 0      DosSleep 500
//   DosExit 1 0                      DosEnterCritSec    DosExitCritSec
//   DosQHandType 0                   DosQFHandState 0   DosSetFHandState 0 0x4080
//   KbdCharIn wait / KbdCharIn nowait                   _beginthread 5
// Quoted bytes are written as by escape(); _beginthread shows the low 16 bits
// of its argument.

struct write_call {
    std::string bytes;  // all the bytes the call was given
    USHORT result = 0;
    USHORT written = 0;
};

struct thread_start {
    bool stack_given = false;
    unsigned stack_size = 0;
    std::uintptr_t argument = 0;
    int id = -1;  // what _beginthread returned
};

struct record {
    std::vector<std::string> calls;
    std::vector<std::string> stdout_writes;  // each DosWrite to handle 1
    std::vector<write_call> pipe_writes;     // each DosWrite to the pipe
    std::vector<USHORT> pipe_read_counts;    // the count of each pipe read
    std::vector<ULONG> sleeps;
    std::vector<USHORT> key_waits;           // the wait argument of each KbdCharIn
    std::vector<std::pair<HFILE, USHORT>> states_set;  // each DosSetFHandState
    std::vector<thread_start> thread_starts;
    std::map<std::string, std::string> files;  // the file system now
    std::vector<std::string> written_files;    // created or written by the program, first time first
    std::vector<std::string> open_files;       // names behind handles still open, by handle

    std::string stdout_bytes() const;
    std::string pipe_bytes() const;  // the bytes delivered
    std::size_t count(std::string_view call) const;
    // The log lines that start with one of the prefixes, in order.
    std::vector<std::string> calls_starting_with(const std::vector<std::string_view>& prefixes) const;
};

record snapshot();

// Printable form of bytes: \" \\ \r \n \t, other bytes outside 0x20..0x7E as
// \xHH (two lower-case hex digits).
std::string escape(std::string_view bytes);

// ---------------------------------------------------------------- DosExit
//
// DosExit outside run_in_child prints a message on standard error and aborts,
// unless set_exit_throws(true) was called (fuzz targets, which run program
// code in their own process): then it throws process_exit.

struct process_exit {
    USHORT action = 0;
    USHORT status = 0;
};
void set_exit_throws(bool on);  // false after a reset

enum class child_end {
    dos_exit,   // DosExit was called
    returned,   // the function returned
    exception,  // the function threw; message holds what()
    timed_out,  // still running when the time was up; killed
    signalled,  // died by a signal
    lost,       // ended without sending its record
};

struct child_result {
    child_end end = child_end::lost;
    bool has_record = false;  // for timed_out: the state could still be read
    record rec;
    USHORT exit_action = 0;   // DosExit's arguments
    USHORT exit_status = 0;
    int exit_code = -1;       // the child's exit status; -1 when signalled
    int signal = 0;           // the signal that ended it, SIGKILL after a time-out
    bool timed_out = false;   // had to be killed after the time-out
    std::string message;
};

// Forks; the child runs `body` on top of the script as it is now (body may
// add more) and may start threads. DosExit from any of its threads ends it and
// sends back the record. The parent's own state is not changed by the child.
child_result run_in_child(const std::function<void()>& body,
                          std::chrono::milliseconds timeout = wait_limit);

// One line for failure messages: how the child ended and its last calls.
std::string describe(const child_result& result);

}  // namespace scripted
