// The scan codes a PC keyboard reports for the keys the programs and the
// keyboard layers name: the cursor and editing keys alone and with Ctrl
// (those the programs turn into control bytes), and the first function key.
#pragma once

#include "platform/os2_calls.h"

enum : UCHAR {
    SCAN_F1 = 0x3B,
    SCAN_HOME = 0x47,
    SCAN_UP = 0x48,
    SCAN_PAGE_UP = 0x49,
    SCAN_LEFT = 0x4B,
    SCAN_RIGHT = 0x4D,
    SCAN_END = 0x4F,
    SCAN_DOWN = 0x50,
    SCAN_PAGE_DOWN = 0x51,
    SCAN_INSERT = 0x52,
    SCAN_DELETE = 0x53,
    SCAN_CTRL_LEFT = 0x73,
    SCAN_CTRL_RIGHT = 0x74,
    SCAN_CTRL_END = 0x75,
    SCAN_CTRL_PAGE_DOWN = 0x76,
    SCAN_CTRL_HOME = 0x77,
    SCAN_CTRL_PAGE_UP = 0x84,
};
