// Joined pipe writes (local_pipe.cpp). A local pipe's small writes by the
// thread that also reads that pipe are held in one buffer and leave
// together as one send: with that thread's next write to the pipe that does
// not fit, before its next read of any pipe, before every call that may wait
// (with the console), when the critical section is entered or left, when
// the pipe closes, and when the process ends; should the thread make no call
// for a while, a helper sends them after a few milliseconds. So a frame's
// four writes cost one system call, while every byte still leaves before the
// program could wait for an answer to it.
//
// A held write succeeds at once. When the send fails, the read or write
// that sent it returns the failure; when something else sent it, the next
// read or write of that pipe does.
#pragma once

#include "attention.h"
#include "handle_object.h"

// ATTENTION_PIPE_WRITES is set while bytes are held or a failure waits to
// be reported: every read then sends them first, with send_held_before_read.
inline bool pipe_writes_pending()
{
    return attention_has(ATTENTION_PIPE_WRITES);
}

// Sends what is held, whichever pipe holds it.
void send_held_pipe_writes();

// Before a read of the object: sends what is held, and returns the failure
// to report for the object, if it is a local pipe with one.
USHORT send_held_before_read(handle_object* object);

// From a signal handler, unless another thread is sending right now; only
// what the socket takes at once.
void send_held_pipe_writes_from_signal();
