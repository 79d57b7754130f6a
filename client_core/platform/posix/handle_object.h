// One open object behind a handle. Each kind (standard input, the console,
// a file or device, a local pipe, later a remote pipe) derives from it and
// supplies its operations, so a new backend is a new class in a file of its
// own.
#pragma once

#include "platform/os2_calls.h"

// Handle-state bits the layer acts on; the others are kept only.
enum : USHORT {
    HANDLE_STATE_NO_INHERIT = 0x0080,     // close-on-exec
    HANDLE_STATE_WRITE_THROUGH = 0x4000,  // synchronous writes on files
};

class handle_object {
public:
    constexpr explicit handle_object(USHORT initial_state) : state(initial_state) {}
    virtual ~handle_object() = default;
    handle_object(const handle_object&) = delete;
    handle_object& operator=(const handle_object&) = delete;

    // DosRead calls this only when no bytes are held (see held_next).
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

    // Bytes read ahead and not yet handed out. DosRead takes them without
    // calling the object; only the object's read moves held_end.
    const unsigned char* held_next = nullptr;
    const unsigned char* held_end = nullptr;

    USHORT state;
};
