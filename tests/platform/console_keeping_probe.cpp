// The child process of the console-keeping tests: threads that keep the
// console's lock between their writes, in the ways that must not hold up
// another thread or lose bytes. The argument picks the case.
#include <signal.h>

#include <atomic>
#include <string>

#include "platform/os2_calls.h"
#include "platform/platform_start.h"

namespace {

constexpr HFILE CONSOLE = 1;

std::atomic<int> step{0};

void say(const char* text)
{
    USHORT written = 0;
    DosWrite(CONSOLE, text, static_cast<USHORT>(std::char_traits<char>::length(text)), &written);
}

void wait_for_step(int wanted)
{
    while (step.load() < wanted)
        DosSleep(1);
}

// Writes and ends its thread while it keeps the lock.
void write_and_end(void*)
{
    say("thread ");
    step = 1;
}

// Writes, then writes again once the section is held: it waits at the gate.
void write_twice(void*)
{
    say("a");
    step = 1;
    wait_for_step(2);
    say("b");
    step = 3;
}

// Writes and then runs without any platform call until the process ends.
void write_and_spin(void*)
{
    say("kept by a busy thread");
    step = 1;
    while (step.load() != 0) {
    }
}

}  // namespace

int main(int argc, char** argv)
{
    platform_start();
    std::string what = argc > 1 ? argv[1] : "";
    if (what == "thread-ends") {
        _beginthread(write_and_end, nullptr, 0x3000, nullptr);
        while (step.load() != 1) {
        }
        say("main");
        DosExit(EXIT_PROCESS, 0);
    }
    if (what == "gate") {
        _beginthread(write_twice, nullptr, 0x3000, nullptr);
        wait_for_step(1);
        DosEnterCritSec();
        step = 2;
        DosSleep(50);  // the other thread reaches the gate
        say("M");
        DosExitCritSec();
        wait_for_step(3);
        DosExit(EXIT_PROCESS, 0);
    }
    if (what == "signal") {
        _beginthread(write_and_spin, nullptr, 0x3000, nullptr);
        while (step.load() != 1) {
        }
        ::raise(SIGTERM);
    }
    return 100;
}
