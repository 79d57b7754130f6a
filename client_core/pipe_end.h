// The pipe results after which nothing more can pass, and their messages.
#pragma once

#include "platform/os2_calls.h"

// Ends the process with its message for a broken, bad or disconnected pipe;
// returns for every other result.
void end_if_pipe_lost(USHORT result);
