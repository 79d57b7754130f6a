// The two-thread relay: one thread shows the host's output and runs the
// transfers, the other sends keystrokes as they are typed.
#pragma once

#include <atomic>

#include "platform/os2_calls.h"

constexpr unsigned INPIPE_THREAD_STACK = 0x3000;
constexpr unsigned OUTPIPE_THREAD_STACK = 0x3000;

extern std::atomic<UCHAR> relay_running;
extern USHORT inpipe_thread_id;
extern USHORT outpipe_thread_id;

void run_relay(const char* name);
void inpipe_thread(void* argument);
void outpipe_thread(void* argument);
