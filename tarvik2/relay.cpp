#include "tarvik2/relay.h"

#include <cstdint>

#include "arrived_bytes.h"
#include "console.h"
#include "keyboard_source.h"
#include "pipe_end.h"
#include "protocol.h"
#include "startup.h"
#include "transfer.h"

std::atomic<UCHAR> relay_running{0};
USHORT inpipe_thread_id = 0;
USHORT outpipe_thread_id = 0;

namespace {

constexpr USHORT THREAD_NOT_STARTED = 0xFFFF;
constexpr ULONG RUNNING_TEST_INTERVAL_MS = 1500;
constexpr ULONG LAST_OUTPUT_WAIT_MS = 2000;

alignas(16) UCHAR inpipe_thread_stack[INPIPE_THREAD_STACK];
alignas(16) UCHAR outpipe_thread_stack[OUTPIPE_THREAD_STACK];

HFILE pipe_of(void* argument)
{
    return static_cast<HFILE>(reinterpret_cast<std::uintptr_t>(argument) & 0xFFFF);
}

void dispatch_host_byte(HFILE pipe, UCHAR byte)
{
    USHORT written = 0;
    if (byte == FORM_FEED) {
        DosWrite(STANDARD_OUTPUT, CLEAR_SCREEN_SEQUENCE, sizeof CLEAR_SCREEN_SEQUENCE - 1, &written);
        return;
    }
    if (byte != HOST_LEADIN) {
        DosWrite(STANDARD_OUTPUT, &byte, 1, &written);
        return;
    }
    // A failed read leaves HOST_LEADIN in the buffer and the command is
    // dropped; the next read reports the pipe's state.
    USHORT count = 0;
    DosRead(pipe, &byte, 1, &count);
    if (byte == HOST_CMD_RECEIVE) {
        DosEnterCritSec();
        receive_file(pipe);
        DosExitCritSec();
    } else if (byte == HOST_CMD_SEND) {
        DosEnterCritSec();
        send_file(pipe);
        DosExitCritSec();
    }
}

// Acts on the result of a pipe read: true when what it read is to be
// handled. A busy pipe pauses; a broken, bad or disconnected pipe ends the
// process; any other failure shows its message and clears relay_running.
bool read_succeeded(USHORT result)
{
    switch (result) {
    case NO_ERROR:
    case ERROR_MORE_DATA:
        return true;
    case ERROR_PIPE_BUSY:
        DosSleep(500);
        return false;
    case ERROR_NO_DATA:
        return false;
    default:
        end_if_pipe_lost(result);
        put_line_formatted("Error %u reading named pipe\r\n", result);
        relay_running = 0;
        return false;
    }
}

// A key's write found the host gone, while what the host wrote before it
// went may still be on its way to the console. The reading thread shows
// that and ends the process when it meets the loss itself; it is given a
// while for it before the loss is told from here.
void leave_end_to_reading_thread(USHORT result)
{
    if (pipe_lost(result))
        DosSleep(LAST_OUTPUT_WAIT_MS);
}

}  // namespace

void inpipe_thread(void* argument)
{
    HFILE pipe = pipe_of(argument);
    while (relay_running != 0) {
        // What has already arrived goes to the console in one go up to the
        // next form feed or command; that byte, and a byte that has yet to
        // come, are read one at a time.
        USHORT count = 0;
        read_succeeded(show_ordinary_run(pipe, &count));
        if (relay_running == 0)
            return;
        UCHAR byte = 0;
        count = 0;
        if (read_succeeded(DosRead(pipe, &byte, 1, &count)) && count == 1)
            dispatch_host_byte(pipe, byte);
    }
}

void outpipe_thread(void* argument)
{
    HFILE pipe = pipe_of(argument);
    while (relay_running != 0) {
        UCHAR byte = translate_key();
        if (byte == 0)
            byte = '\r';
        USHORT written = 0;
        USHORT result = DosWrite(pipe, &byte, 1, &written);
        switch (result) {
        case NO_ERROR:
        case ERROR_MORE_DATA:
            break;
        case ERROR_PIPE_BUSY:
            DosSleep(500);  // the keystroke is lost
            break;
        default:
            leave_end_to_reading_thread(result);
            end_if_pipe_lost(result);
            put_line_formatted("Error %u writing to named pipe\r\n", result);
            relay_running = 0;
            return;
        }
    }
}

void run_relay(const char* name)
{
    HFILE pipe = open_pipe(name);
    void* argument = reinterpret_cast<void*>(static_cast<std::uintptr_t>(pipe));
    relay_running = 1;

    inpipe_thread_id =
        static_cast<USHORT>(_beginthread(inpipe_thread, inpipe_thread_stack, INPIPE_THREAD_STACK, argument));
    if (inpipe_thread_id == THREAD_NOT_STARTED) {
        put_line("Thread allocation failure: "
                 "inpipe_thread_id=_beginthread(inpipe_thread,inpipe_thread_stack,INPIPE_THREAD_STACK,0L);");
        terminate();
    }
    outpipe_thread_id =
        static_cast<USHORT>(_beginthread(outpipe_thread, outpipe_thread_stack, OUTPIPE_THREAD_STACK, argument));
    if (outpipe_thread_id == THREAD_NOT_STARTED) {
        put_line("Thread allocation failure: "
                 "outpipe_thread_id=_beginthread(outpipe_thread,outpipe_thread_stack,OUTPIPE_THREAD_STACK,0L);");
        terminate();
    }

    while (relay_running != 0)
        DosSleep(RUNNING_TEST_INTERVAL_MS);
}
