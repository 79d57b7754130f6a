// One open object behind a handle. Each kind (standard input, the console,
// a file or device, a local pipe, later a remote pipe) derives from it and
// supplies its operations, so a new backend is a new class in a file of its
// own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstring>

#include "platform/os2_calls.h"

class joined_pipe;

// Of the handle-state bits the layer acts on OPEN_NO_INHERIT (close-on-exec)
// and OPEN_WRITE_THROUGH (synchronous writes on files); it keeps the others.

class handle_object {
public:
    constexpr explicit handle_object(USHORT initial_state) : state(initial_state) {}
    virtual ~handle_object() = default;
    handle_object(const handle_object&) = delete;
    handle_object& operator=(const handle_object&) = delete;

    // DosRead calls this only when no bytes are read ahead (read_ahead_next).
    virtual USHORT read(void* buffer, USHORT count, USHORT* count_read) = 0;
    virtual USHORT write(const void* buffer, USHORT count, USHORT* count_written) = 0;
    // DosPeekNmPipe: copies up to size bytes that have arrived, without
    // waiting and without taking them; pipes only.
    virtual USHORT peek(void*, USHORT, USHORT* count, AVAILDATA*, USHORT*)
    {
        *count = 0;
        return ERROR_BAD_PIPE;
    }
    virtual USHORT handle_type(USHORT* type, USHORT* device_attribute) = 0;
    virtual USHORT seek(LONG distance, USHORT method, ULONG* new_position) = 0;
    // Releases what the object holds; the object is deleted afterwards.
    // (The standard handles are never closed.)
    virtual USHORT close() = 0;
    // DosBufReset: data on the storage device.
    virtual USHORT flush_to_disk() { return NO_ERROR; }
    // Applies a new state word (it is stored by the caller).
    virtual USHORT apply_state(USHORT new_state) = 0;
    // Returns once no write to this object is in progress; the caller has
    // just closed the gate of the critical section.
    virtual void wait_for_writes() {}
    // The process ends now: stop whatever helper the object runs.
    virtual void at_process_end() {}
    // DosClose from another thread: wakes the calls waiting inside the
    // object so that they return. False when the object cannot wake them
    // (a device read waits on); DosClose then does not wait for them.
    virtual bool interrupt_calls() { return false; }
    // The pipe whose writes this object's writes are joined with
    // (held_writes.h); null for objects that write at once.
    virtual joined_pipe* joined() { return nullptr; }
    // A line to a host (a serial line, a pseudo-terminal, a FIFO): opened by
    // name, it is used like a pipe and counts as one.
    virtual bool is_line() const { return false; }

    // Calls that may wait inside the object (reads and writes past the fast
    // paths); DosClose waits for them to leave before it closes.
    std::atomic<unsigned> calls_inside{0};
    handle_object* next_retired = nullptr;  // see retire_handle
    // A pipe or a line: while it is open, file names are the host's.
    bool confines_names = false;

    // After the object's read put `got` bytes into its own buffer at
    // `bytes`: hands out what the caller asked for and holds the rest.
    USHORT hand_out(const unsigned char* bytes, std::size_t got, void* buffer, USHORT count, USHORT* count_read)
    {
        std::size_t taken = got < count ? got : count;
        std::memcpy(buffer, bytes, taken);
        read_ahead_next = bytes + taken;
        read_ahead_end = bytes + got;
        *count_read = static_cast<USHORT>(taken);
        return NO_ERROR;
    }

    // A peek's answer from the bytes read ahead: up to size of them copied,
    // none taken; `ended` when the pipe's end or a failure waits behind them.
    USHORT show_read_ahead(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state,
                           bool ended) const
    {
        auto ahead = static_cast<std::size_t>(read_ahead_end - read_ahead_next);
        std::size_t copied = ahead < size ? ahead : size;
        if (copied != 0)
            std::memcpy(buffer, read_ahead_next, copied);
        *count = static_cast<USHORT>(copied);
        available->cbpipe = static_cast<USHORT>(ahead < 0xFFFF ? ahead : 0xFFFF);
        available->cbmessage = 0;
        *state = ended ? NP_STATE_CLOSING : NP_STATE_CONNECTED;
        return NO_ERROR;
    }

    // Bytes read ahead and not yet handed out. DosRead takes them without
    // calling the object; only the object's read moves read_ahead_end.
    const unsigned char* read_ahead_next = nullptr;
    const unsigned char* read_ahead_end = nullptr;

    USHORT state;
};

// Counts a call inside the object for as long as it lives.
class call_inside {
public:
    explicit call_inside(handle_object* object) : object_(object)
    {
        object_->calls_inside.fetch_add(1, std::memory_order_acq_rel);
    }
    ~call_inside() { object_->calls_inside.fetch_sub(1, std::memory_order_acq_rel); }
    call_inside(const call_inside&) = delete;
    call_inside& operator=(const call_inside&) = delete;

private:
    handle_object* object_;
};
