// The bytes the keyboard thread sends: translated keystrokes when standard
// input is a character device, else the raw bytes of standard input.
#pragma once

#include "platform/os2_calls.h"

// Blocks until it has a byte; 0 stands for an empty keystroke or a 0 byte.
UCHAR translate_key();
