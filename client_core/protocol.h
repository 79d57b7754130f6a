// The protocol's bytes (protocol_bytes.h) and what the clients make of them.
#pragma once

#include "platform/os2_calls.h"
#include "protocol_bytes.h"

using protocol::ACK;
using protocol::CAN;
using protocol::ENQ;
using protocol::ETX;
using protocol::FORM_FEED;
using protocol::HOST_CMD_KEY;
using protocol::HOST_CMD_RECEIVE;
using protocol::HOST_CMD_SEND;
using protocol::HOST_LEADIN;
using protocol::NAK;
using protocol::SOH;
using protocol::STX;

// Erase in display, whole screen: what a form feed from the host becomes.
constexpr char CLEAR_SCREEN_SEQUENCE[] = "\033[2J";

// Pipe results after which the pipe will never deliver again: a transfer
// stops waiting, and the relay reports them.
inline bool pipe_result_is_fatal(USHORT result)
{
    return result != NO_ERROR && result != ERROR_MORE_DATA && result != ERROR_PIPE_BUSY &&
           result != ERROR_NO_DATA;
}
