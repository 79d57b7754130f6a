#include "tarvik/relay.h"

#include "arrived_bytes.h"
#include "console.h"
#include "key_translate.h"
#include "pipe_end.h"
#include "protocol.h"
#include "startup.h"
#include "transfer.h"

namespace {

constexpr USHORT BUSY_WRITE_LIMIT = 10;

void end_if_host_gone(HFILE pipe, USHORT result);

[[noreturn]] void report_read_failure(HFILE pipe, USHORT result)
{
    end_if_host_gone(pipe, result);
    put_line_formatted("Error %u reading named pipe\r\n", result);
    terminate();
}

// A read that brought nothing: a busy pipe pauses, no data reads again at
// once, and a failed pipe ends the process with its message.
void act_on_empty_read(HFILE pipe, USHORT result)
{
    if (result == ERROR_PIPE_BUSY)
        DosSleep(500);
    else if (result != NO_ERROR && result != ERROR_MORE_DATA && result != ERROR_NO_DATA)
        report_read_failure(pipe, result);
}

// The next byte the host sends, waiting for it. Inline in the byte loop: a
// call per byte costs more than the read itself.
[[gnu::always_inline]] inline UCHAR read_host_byte(HFILE pipe)
{
    for (;;) {
        UCHAR byte = 0;
        USHORT count = 0;
        USHORT result = DosRead(pipe, &byte, 1, &count);
        if ((result == NO_ERROR || result == ERROR_MORE_DATA) && count != 0)
            return byte;
        act_on_empty_read(pipe, result);
    }
}

// Shows the run of ordinary bytes that has already arrived, if one has,
// as one read and one console write; never waits.
void show_arrived_run(HFILE pipe)
{
    USHORT count = 0;
    USHORT result = show_ordinary_run(pipe, &count);
    if ((result == NO_ERROR || result == ERROR_MORE_DATA) && count != 0)
        return;
    act_on_empty_read(pipe, result);
}

void show_host_byte(UCHAR byte)
{
    USHORT written = 0;
    if (byte == FORM_FEED)
        DosWrite(STANDARD_OUTPUT, CLEAR_SCREEN_SEQUENCE, sizeof CLEAR_SCREEN_SEQUENCE - 1, &written);
    else
        DosWrite(STANDARD_OUTPUT, &byte, 1, &written);
}

// The next byte that has already arrived, without waiting.
bool take_arrived_byte(HFILE pipe, UCHAR* byte)
{
    USHORT count = 0;
    USHORT result = take_arrived(pipe, byte, 1, &count);
    return (result == NO_ERROR || result == ERROR_MORE_DATA) && count != 0;
}

// The host has gone: what it wrote before is shown as the loop shows it,
// without waiting for more and without acting on a failed read. A key
// request is passed over; the bytes after a transfer command belong to a
// transfer that cannot run any more, so the showing stops there.
void show_last_output(HFILE pipe)
{
    for (;;) {
        USHORT count = 0;
        USHORT result = show_ordinary_run(pipe, &count);
        if ((result == NO_ERROR || result == ERROR_MORE_DATA) && count != 0)
            continue;
        UCHAR byte = 0;
        if (!take_arrived_byte(pipe, &byte))
            return;
        if (byte == HOST_LEADIN) {
            if (!take_arrived_byte(pipe, &byte) || byte == HOST_CMD_RECEIVE || byte == HOST_CMD_SEND)
                return;
            if (byte == HOST_CMD_KEY)
                continue;
        }
        show_host_byte(byte);
    }
}

// A lost pipe ends the process with its message after the host's last
// output; every other result returns.
void end_if_host_gone(HFILE pipe, USHORT result)
{
    if (!pipe_lost(result))
        return;
    show_last_output(pipe);
    end_if_pipe_lost(result);
}

// Waits for a key that gives a byte and writes it to the pipe. False when
// the write failed in a way that ends the relay.
bool answer_key_request(HFILE pipe)
{
    UCHAR key = 0;
    while (key == 0)
        key = translate_key(KEY_WAIT);

    for (USHORT busy = 0;;) {
        USHORT written = 0;
        USHORT result = DosWrite(pipe, &key, 1, &written);
        end_if_host_gone(pipe, result);
        switch (result) {
        case NO_ERROR:
            return true;
        case ERROR_PIPE_BUSY:
            DosSleep(500);
            if (++busy == BUSY_WRITE_LIMIT) {
                put_line_formatted("Error %u writing to pipe after 10 attempts", result);
                terminate();
            }
            break;
        default:
            put_line_formatted("Error %u writing to named pipe\r\n", result);
            return false;
        }
    }
}

}  // namespace

void pipe_loop(HFILE pipe)
{
    for (;;) {
        // What has already arrived goes to the console in one go up to the
        // next form feed or command; that byte, and a byte that has yet to
        // come, are read one at a time.
        show_arrived_run(pipe);
        UCHAR byte = read_host_byte(pipe);
        if (byte == HOST_LEADIN) {
            // The command byte is read like any other, so a failing pipe is
            // reported here too, and a host that is slow to send it is waited for.
            byte = read_host_byte(pipe);
            if (byte == HOST_CMD_KEY) {
                if (!answer_key_request(pipe))
                    return;
                continue;
            }
            if (byte == HOST_CMD_RECEIVE) {
                receive_file(pipe);
                continue;
            }
            if (byte == HOST_CMD_SEND) {
                send_file(pipe);
                continue;
            }
        }
        show_host_byte(byte);
    }
}

void run_relay(const char* name)
{
    pipe_loop(open_pipe(name));
}
