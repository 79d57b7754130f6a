// A small program over the platform calls that the console, terminal and
// keyboard tests run as a child process. The first argument picks what it
// does; a second one, where used, is the pipe name.
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os2_calls.h"
#include "platform/platform_start.h"

namespace {

constexpr HFILE CONSOLE = 1;
constexpr int LINES_PER_THREAD = 20000;

void say(const std::string& text)
{
    USHORT written = 0;
    DosWrite(CONSOLE, text.data(), static_cast<USHORT>(text.size()), &written);
}

HFILE open_pipe_or_end(const char* name)
{
    HFILE pipe = 0;
    USHORT action = 0;
    USHORT result = DosOpen(name, &pipe, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
    if (result != NO_ERROR) {
        say("open failed " + std::to_string(result) + "\r\n");
        DosExit(EXIT_PROCESS, 99);
    }
    return pipe;
}

std::string hex(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::atomic<int> threads_done{0};

// Numbered lines, each one DosWrite, now and then giving the other thread
// its turn.
void write_lines(void* argument)
{
    char tag = static_cast<char>(reinterpret_cast<std::uintptr_t>(argument));
    for (int line = 0; line < LINES_PER_THREAD; ++line) {
        char text[16];
        int length = std::snprintf(text, sizeof text, "%c%05d\n", tag, line);
        USHORT written = 0;
        DosWrite(CONSOLE, text, static_cast<USHORT>(length), &written);
        if (line % 1000 == 0)
            DosSleep(0);
    }
    ++threads_done;
}

[[noreturn]] void interleaved_threads()
{
    say("start\n");
    for (char c : std::string("single\n")) {
        USHORT written = 0;
        DosWrite(CONSOLE, &c, 1, &written);
    }
    _beginthread(write_lines, nullptr, 0x3000, reinterpret_cast<void*>(std::uintptr_t{'A'}));
    _beginthread(write_lines, nullptr, 0x3000, reinterpret_cast<void*>(std::uintptr_t{'B'}));
    // A block larger than the console's buffer, among the threads' lines.
    DosSleep(1);
    say(std::string(0xFFFF, 'M'));
    while (threads_done != 2)
        DosSleep(1);
    say("end\n");
    DosExit(EXIT_PROCESS, 3);
}

[[noreturn]] void write_into_closed_output()
{
    for (int i = 0; i < 64; ++i) {
        say(std::string(0x8000, 'x'));
        DosSleep(0);
    }
    DosExit(EXIT_PROCESS, 5);
}

// Waits on the pipe; a digit from the host ends the process in DosExit with
// that status, an 'r' through exit() with status 2.
[[noreturn]] void connected(const char* name)
{
    HFILE pipe = open_pipe_or_end(name);
    say("connected\r\n");
    for (;;) {
        char byte = 0;
        USHORT read = 0;
        if (DosRead(pipe, &byte, 1, &read) != NO_ERROR)
            DosExit(EXIT_PROCESS, 98);
        if (byte == 'r')
            std::exit(2);  // an end that does not pass through DosExit
        DosExit(EXIT_PROCESS, static_cast<USHORT>(byte - '0'));
    }
}

// The pipe's socket, found around the layer: the process's only socket.
int pipe_socket()
{
    for (int fd = 3; fd < 1024; ++fd) {
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0)
            return fd;
    }
    return -1;
}

// Becomes the pipe's reader, fills the socket to the brim behind the
// layer's back, holds one more byte in a pipe write, and raises the
// signal before any call could send it. "full" stays in the console until
// the end writes it out.
[[noreturn]] void held_write_then(int signal_number, const char* name)
{
    HFILE pipe = open_pipe_or_end(name);
    char byte = 0;
    USHORT count = 0;
    DosRead(pipe, &byte, 1, &count);
    int socket = pipe_socket();
    char filler[4096] = {};
    while (::send(socket, filler, sizeof filler, MSG_DONTWAIT) > 0 || ::send(socket, filler, 1, MSG_DONTWAIT) > 0) {
    }
    say("full\r\n");
    DosWrite(pipe, "!", 1, &count);
    ::raise(signal_number);
    DosExit(EXIT_PROCESS, 97);
}

[[noreturn]] void idle()
{
    say("idle\r\n");
    for (;;)
        DosSleep(60000);
}

void show_key(const char* label, const KBDKEYINFO& key)
{
    say(std::string(label) + " " + hex(key.chChar) + " " + hex(key.chScan) + " " + hex(key.fbStatus) + "\r\n");
}

// Shows a no-wait read, then every key until 'q'.
[[noreturn]] void keys(const char* name)
{
    open_pipe_or_end(name);
    say("connected\r\n");
    KBDKEYINFO key{};
    KbdCharIn(&key, KBD_AT_ONCE, 0);
    show_key("nowait", key);
    for (;;) {
        KbdCharIn(&key, KBD_UNTIL_KEY, 0);
        show_key("key", key);
        if (key.chChar == 'q')
            DosExit(EXIT_PROCESS, 0);
    }
}

void wait_for_key(void*)
{
    KBDKEYINFO key{};
    KbdCharIn(&key, KBD_UNTIL_KEY, 0);
    say("returned\n");
}

// Without a controlling terminal: no-wait finds nothing, and a waiting read
// does not return, yet the process can end.
[[noreturn]] void keys_without_terminal()
{
    KBDKEYINFO key{};
    key.fbStatus = 0x55;
    KbdCharIn(&key, KBD_AT_ONCE, 0);
    show_key("nowait", key);
    _beginthread(wait_for_key, nullptr, 0x3000, nullptr);
    DosSleep(300);
    say("alive\n");
    DosExit(EXIT_PROCESS, 6);
}

// Each writes its mark and then waits in a different call.
[[noreturn]] void wait_in(const std::string& call, const char* name)
{
    HFILE pipe = call == "pipe" ? open_pipe_or_end(name) : 0;
    say("before-wait");
    if (call == "sleep") {
        DosSleep(60000);
    } else if (call == "pipe") {
        char byte = 0;
        USHORT read = 0;
        DosRead(pipe, &byte, 1, &read);
    } else if (call == "key") {
        KBDKEYINFO key{};
        KbdCharIn(&key, KBD_UNTIL_KEY, 0);
    }
    DosExit(EXIT_PROCESS, 0);
}

}  // namespace

int main(int argc, char** argv)
{
    platform_start();
    std::string what = argc > 1 ? argv[1] : "";
    const char* name = argc > 2 ? argv[2] : "";
    if (what == "threads")
        interleaved_threads();
    if (what == "closed-output")
        write_into_closed_output();
    if (what == "connected")
        connected(name);
    if (what == "idle")
        idle();
    if (what == "keys")
        keys(name);
    if (what == "keys-without-terminal")
        keys_without_terminal();
    if (what == "held-sigterm")
        held_write_then(SIGTERM, name);
    if (what == "held-sigint")
        held_write_then(SIGINT, name);
    if (what.rfind("wait-", 0) == 0)
        wait_in(what.substr(5), name);
    if (what == "return") {
        say("written before returning");
        return 4;
    }
    return 100;
}
