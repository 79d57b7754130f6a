// Joined pipe writes. A pipe's small writes by the thread that also reads
// that pipe are held in one buffer and leave together as one send: with that
// thread's next write to the pipe that does not fit, before its next read of
// any pipe, before every call that may wait (with the console), when the
// critical section is entered or left, when the pipe closes, and when the
// process ends; should the thread make no call for a while, a helper sends
// them after a few milliseconds. So a frame's four writes cost one system
// call, while every byte still leaves before the program could wait for an
// answer to it. See docs/PLATFORM-fast-paths.md.
//
// A held write succeeds at once. When the send fails, the read or write
// that sent it returns the failure; when something else sent it, the next
// read or write of that pipe does.
//
// The holding is the backend's: joined_write and the send_held_* calls
// (a backend whose pipes write at once makes them do nothing). When what
// is held leaves is the same for every platform (flushing.cpp).
#pragma once

#include <cstddef>

#include "attention.h"
#include "handle_object.h"

// A pipe whose writes may be held.
class joined_pipe {
public:
    // Sends first and then second, every byte; second_sent counts the bytes
    // of second that went. Async-signal-safe.
    virtual USHORT send_both(const unsigned char* first, std::size_t first_count, const unsigned char* second,
                             std::size_t second_count, std::size_t* second_sent) = 0;

    // From a signal handler that ends the process: what the pipe takes at
    // once; the rest is dropped, so the end never waits for a host that has
    // stopped reading. Async-signal-safe.
    virtual void send_at_once(const unsigned char* bytes, std::size_t count) = 0;

    // A failed send of held bytes that no call has reported yet; under the
    // lock of the held bytes.
    USHORT unreported_failure = NO_ERROR;

protected:
    ~joined_pipe() = default;
};

// ATTENTION_PIPE_WRITES is set while bytes are held or a failure waits to
// be reported: every read then sends them first, with send_held_before_read.
inline bool pipe_writes_pending()
{
    return attention_has(ATTENTION_PIPE_WRITES);
}

// A write of the pipe, by its reader when may_hold: held while it fits,
// otherwise sent after what is held. sent counts the bytes taken.
USHORT joined_write(joined_pipe* pipe, bool may_hold, const unsigned char* bytes, std::size_t count,
                    std::size_t* sent);

// Sends what is held, whichever pipe holds it.
void send_held_pipe_writes();

// Before a read of the object: sends what is held, and returns the failure
// to report for the object, if it is a pipe with one.
USHORT send_held_before_read(handle_object* object);

// The pipe closes: what it holds leaves, and a failure is forgotten.
void send_held_at_close(joined_pipe* pipe);

// From a signal handler that ends the process: what is held, unless a
// thread is sending it right now. Async-signal-safe.
void send_held_from_signal();

// Before every call that may wait: the held pipe writes, then the console.
void flush_before_wait();

// The same from a signal handler that ends the process: each part unless a
// thread is sending it right now. Async-signal-safe.
void flush_before_wait_from_signal();
