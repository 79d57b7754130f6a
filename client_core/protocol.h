// Bytes of the host's command stream and of the file-transfer protocol.
#pragma once

#include "platform/os2_calls.h"

// A host command: HOST_LEADIN followed by one command byte.
constexpr UCHAR HOST_LEADIN = 0xFF;
constexpr UCHAR HOST_CMD_KEY = 1;
constexpr UCHAR HOST_CMD_RECEIVE = 2;
constexpr UCHAR HOST_CMD_SEND = 3;

constexpr UCHAR FORM_FEED = 12;
// Erase in display, whole screen: what a form feed from the host becomes.
constexpr char CLEAR_SCREEN_SEQUENCE[] = "\033[2J";

// Transfer control bytes.
constexpr UCHAR SOH = 0x01;  // header frame
constexpr UCHAR STX = 0x02;  // data frame
constexpr UCHAR ETX = 0x03;  // end frame
constexpr UCHAR ENQ = 0x05;  // receiver ready: send the header
constexpr UCHAR ACK = 0x06;
constexpr UCHAR NAK = 0x15;
constexpr UCHAR CAN = 0x18;

// Pipe results after which the pipe will never deliver again: a transfer
// stops waiting, and the relay reports them.
inline bool pipe_result_is_fatal(USHORT result)
{
    return result != NO_ERROR && result != ERROR_MORE_DATA && result != ERROR_PIPE_BUSY &&
           result != ERROR_NO_DATA;
}
