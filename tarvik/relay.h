// The single-task relay: one loop reads the pipe, shows the host's output and
// carries out its commands, reading the keyboard only when asked for a key.
#pragma once

#include "platform/os2_calls.h"

void run_relay(const char* name);
void pipe_loop(HFILE pipe);
