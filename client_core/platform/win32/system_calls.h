// The Win32 calls the layer makes, in plain types. The files that implement
// the platform calls use the OS/2 names, several of which windows.h defines
// as well (HFILE, NO_ERROR, FILE_BEGIN, ...), so only the system_*.cpp
// files include windows.h. A call that can fail returns 0 or the Win32
// error code (GetLastError), which system_errors.h turns into a result.
#pragma once

#include <cstddef>

#include "console_key_event.h"

namespace win32 {

using handle = void*;
using error = unsigned long;

handle no_handle();  // INVALID_HANDLE_VALUE

// --- Handles and files (system_files.cpp) ---------------------------------

// Descriptors of the C runtime. Standard input and output are 0 and 1;
// files are opened as descriptors over the handles CreateFileA gives, and
// closing the descriptor closes its handle.
handle handle_of_descriptor(int fd);
// -1 when the runtime's table is full; the handle is then closed.
int descriptor_over(handle opened, bool read, bool write);
bool close_descriptor(int fd);

// Synchronous reads and writes. A read at the end of a file, or of a pipe
// whose writer has gone, gets 0 bytes and no error. A write goes on until
// every byte is written or an error stops it.
error read(handle from, void* buffer, unsigned long count, unsigned long* got);
error write(handle to, const void* bytes, unsigned long count, unsigned long* put);
// method: 0 from the start, 1 from the current position, 2 from the end.
error seek(handle file, long long distance, int method, unsigned long long* position);
error flush(handle file);  // FlushFileBuffers
error set_inherited(handle object, bool inherited);

enum class handle_kind { disk, pipe, console_input, console_output, other_character_device, unknown };
error kind_of(handle object, handle_kind* kind);

enum class disposition { open_existing, create_new, open_always };
struct file_request {
    bool read = false;
    bool write = false;
    // What other openers may do while the file is open.
    bool share_read = false;
    bool share_write = false;
    bool share_delete = false;
    disposition how = disposition::open_existing;
};
struct opened_file {
    handle file = nullptr;
    bool existed = false;  // it was there before the open
    bool on_disk = false;  // a disk file, not a device
};
// Not inherited by child processes.
error open_file(const char* name, const file_request& request, opened_file* opened);

// --- Named pipes (system_pipes.cpp) ---------------------------------------

// Opens a pipe by its Windows name, overlapped: one read and one write may
// wait at the same time, each with an event of its own.
error open_pipe(const char* name, handle* opened);
handle create_event();  // null when it cannot be made
// Waits until the read or write is done. A read may get 0 bytes (an empty
// write of the other end); one message longer than the buffer is no error.
error read_waiting(handle pipe, handle event, void* buffer, unsigned long size, unsigned long* got);
// How many bytes have arrived in the pipe (PeekNamedPipe), without waiting.
error arrived_in(handle pipe, unsigned long* available);
error write_waiting(handle pipe, handle event, const void* bytes, unsigned long count, unsigned long* put);
error close(handle object);

// --- The console (system_console.cpp) -------------------------------------

// Standard output: every byte, through partial writes; the rest is dropped
// on an error (nobody is reading).
void write_standard_output(const unsigned char* bytes, std::size_t count);
// Standard output takes bytes as they come (a console or a pipe), rather
// than being a file.
bool standard_output_streams();
handle standard_output();
// CONIN$, the console's input whatever standard input is; no_handle()
// when the process has no console.
handle open_console_input();

bool console_mode(handle console, unsigned long* mode);
bool set_console_mode(handle console, unsigned long mode);
enum : unsigned long {
    CONSOLE_PROCESSED_INPUT = 0x0001,
    CONSOLE_VIRTUAL_TERMINAL_INPUT = 0x0200,
    CONSOLE_PROCESSED_OUTPUT = 0x0001,
    CONSOLE_VIRTUAL_TERMINAL_PROCESSING = 0x0004,
    CONSOLE_NO_AUTO_RETURN = 0x0008,  // DISABLE_NEWLINE_AUTO_RETURN
};

constexpr int LARGEST_CHARACTER_BYTES = 4;
struct console_key_input {
    console_key_event event;
    unsigned char bytes[LARGEST_CHARACTER_BYTES];  // the character in the input code page
    int byte_count;                                // 0 when the event has none
    unsigned repeat;                               // how often the key was pressed (auto-repeat)
};
enum class input_result {
    key,    // a key event
    other,  // an event of another kind, or a character the input code page lacks
    none,   // no-wait: nothing is there
    lost,   // the input failed
};
input_result read_console_key(handle input, bool wait, console_key_input* key);

// --- The process (system_process.cpp) -------------------------------------

// Ctrl-C, Ctrl-Break, the console window closed, log-off and shut-down call
// handler, in a thread the system starts; it does not return.
void on_console_signal(void (*handler)());
// At once, like _exit: no other thread runs on, no library is unloaded.
[[noreturn]] void end_now(unsigned status);
[[noreturn]] void sleep_for_ever();
// A thread of the C runtime (its _beginthread); false when it cannot start.
bool start_thread(void (*routine)(void*), void* argument, unsigned stack_size);

}  // namespace win32
