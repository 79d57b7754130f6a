// The pipe results after which nothing more can pass, and their messages.
#pragma once

#include "platform/os2_calls.h"

// A broken, bad or disconnected pipe: the host has gone.
bool pipe_lost(USHORT result);

// Ends the process with its message for a broken, bad or disconnected pipe;
// returns for every other result. The message is shown once: a second
// thread that meets the loss as well waits for the first to end the process.
void end_if_pipe_lost(USHORT result);
