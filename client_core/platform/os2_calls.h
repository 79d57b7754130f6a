// The OS/2 1.x kernel and keyboard calls the programs are written against.
// The signatures and result codes are those the programs rely on; the bodies
// live in the platform layer (or in a test's scripted stand-in).
#pragma once

#include <cstdint>

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using SHORT = std::int16_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using HFILE = std::uint16_t;

// The handles every process starts with.
constexpr HFILE STANDARD_INPUT = 0;
constexpr HFILE STANDARD_OUTPUT = 1;

// Result codes that callers test or that the layer reports.
enum : USHORT {
    NO_ERROR = 0,
    ERROR_FILE_NOT_FOUND = 2,
    ERROR_PATH_NOT_FOUND = 3,
    ERROR_TOO_MANY_OPEN_FILES = 4,
    ERROR_ACCESS_DENIED = 5,
    ERROR_INVALID_HANDLE = 6,
    ERROR_NOT_ENOUGH_MEMORY = 8,
    ERROR_WRITE_PROTECT = 19,
    ERROR_WRITE_FAULT = 29,
    ERROR_READ_FAULT = 30,
    ERROR_GEN_FAILURE = 31,
    ERROR_SHARING_VIOLATION = 32,
    ERROR_BAD_NETPATH = 53,
    ERROR_FILE_EXISTS = 80,
    ERROR_INVALID_PARAMETER = 87,
    ERROR_BROKEN_PIPE = 109,
    ERROR_DISK_FULL = 112,
    ERROR_FILENAME_EXCED_RANGE = 206,
    ERROR_BAD_PIPE = 230,
    ERROR_PIPE_BUSY = 231,
    ERROR_NO_DATA = 232,
    ERROR_PIPE_NOT_CONNECTED = 233,
    ERROR_MORE_DATA = 234,
};

// DosOpen open flags and modes used by the programs.
enum : USHORT {
    OPEN_IF_EXISTS = 0x0001,        // open an existing object, else fail
    OPEN_CREATE_NEW = 0x0010,       // create a new file, fail when it exists
    OPEN_OR_CREATE = 0x0011,        // open, or create when missing; never truncate
    OPEN_ACCESS_READONLY = 0x0000,
    OPEN_ACCESS_WRITEONLY = 0x0001,
    OPEN_ACCESS_READWRITE = 0x0002,
    OPEN_SHARE_DENYNONE = 0x0040,
};

// The open mode's other bits; the mode is also the handle's state word
// (DosQFHandState, DosSetFHandState).
enum : USHORT {
    OPEN_NO_INHERIT = 0x0080,     // not passed to child processes
    OPEN_FAIL_ON_ERROR = 0x2000,  // errors come back as results, no pop-up
    OPEN_WRITE_THROUGH = 0x4000,  // each write reaches the device before it returns
};

// DosChgFilePtr methods.
enum : USHORT { FILE_BEGIN = 0, FILE_CURRENT = 1, FILE_END = 2 };

// DosQHandType types.
enum : USHORT { HANDTYPE_FILE = 0, HANDTYPE_DEVICE = 1, HANDTYPE_PIPE = 2 };

// KbdCharIn's wait argument: 0 returns with a keystroke only, 1 returns at
// once, with fbStatus 0 when no key is there (translate_key's own wait
// argument is the other way round: KEY_WAIT, key_translate.h).
enum : USHORT { KBD_UNTIL_KEY = 0, KBD_AT_ONCE = 1 };

// DosExit action: end the whole process.
enum : USHORT { EXIT_PROCESS = 1 };

// What DosPeekNmPipe finds in a pipe: the bytes that have arrived and,
// for a message pipe, those of the current message (0 on a byte pipe).
struct AVAILDATA {
    USHORT cbpipe;
    USHORT cbmessage;
};

// Pipe states DosPeekNmPipe reports.
enum : USHORT {
    NP_STATE_DISCONNECTED = 1,
    NP_STATE_LISTENING = 2,
    NP_STATE_CONNECTED = 3,
    NP_STATE_CLOSING = 4,  // the other end has closed; what arrived before can still be read
};

// KBDKEYINFO.fbStatus of a delivered keystroke.
constexpr UCHAR KEY_DELIVERED = 0x40;

struct KBDKEYINFO {
    UCHAR chChar;    // character code; 0 or 0xE0 for an extended key
    UCHAR chScan;    // PC scan code
    UCHAR fbStatus;  // nonzero when a keystroke was delivered
    UCHAR bNlsShift;
    USHORT fsState;
    ULONG time;
};

USHORT DosOpen(const char* name, HFILE* handle, USHORT* action, ULONG size, USHORT attribute,
               USHORT open_flags, USHORT open_mode, ULONG reserved);
USHORT DosRead(HFILE handle, void* buffer, USHORT count, USHORT* count_read);
USHORT DosWrite(HFILE handle, const void* buffer, USHORT count, USHORT* count_written);
// Copies up to `size` bytes that have already arrived in a pipe, without
// waiting and without taking them: the next DosRead hands out the same
// bytes. Count 0 when none have. ERROR_BAD_PIPE for a handle that is no pipe.
USHORT DosPeekNmPipe(HFILE handle, void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state);
USHORT DosClose(HFILE handle);
USHORT DosChgFilePtr(HFILE handle, LONG distance, USHORT method, ULONG* new_position);
USHORT DosDelete(const char* name, ULONG reserved);
USHORT DosBufReset(HFILE handle);
USHORT DosSleep(ULONG milliseconds);
[[noreturn]] void DosExit(USHORT action, USHORT status);
USHORT DosEnterCritSec();
USHORT DosExitCritSec();
USHORT DosQHandType(HFILE handle, USHORT* type, USHORT* device_attribute);
USHORT DosQFHandState(HFILE handle, USHORT* state);
USHORT DosSetFHandState(HFILE handle, USHORT state);
USHORT KbdCharIn(KBDKEYINFO* key, USHORT wait, USHORT keyboard);

// The layer's own call beside the OS/2 ones, for the relays of host output:
// shows on standard output the bytes that have already arrived at a pipe,
// up to the first that is `stop` or `other_stop` and at most 65535, as one
// DosRead of them and one DosWrite of them to handle 1 would, but without
// copying them on the way where the layer has them at hand. Never waits.
// The result is the read's; count 0 when nothing has arrived, when the next
// byte is a stop byte, or when the pipe cannot be looked at (an end or
// failure met while looking is the next DosRead's result).
USHORT pipe_show_arrived(HFILE pipe, UCHAR stop, UCHAR other_stop, USHORT* count);

// Run-time thread start: the new thread's id, or -1 when it cannot be started.
// The low 16 bits of the argument carry what the caller passes (the pipe handle).
int _beginthread(void (*start)(void*), void* stack, unsigned stack_size, void* argument);
