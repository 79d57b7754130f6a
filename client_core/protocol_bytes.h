// The bytes of the host's command stream and of the file-transfer protocol,
// as the clients, the reference host and the benchmarks all speak them.
#pragma once

#include <cstdint>

namespace protocol {

// A host command: HOST_LEADIN followed by one command byte.
constexpr std::uint8_t HOST_LEADIN = 0xFF;
constexpr std::uint8_t HOST_CMD_KEY = 1;
constexpr std::uint8_t HOST_CMD_RECEIVE = 2;
constexpr std::uint8_t HOST_CMD_SEND = 3;

// Clears the screen: what the clients show as CLEAR_SCREEN_SEQUENCE.
constexpr std::uint8_t FORM_FEED = 12;

// Transfer control bytes.
constexpr std::uint8_t SOH = 0x01;  // header frame
constexpr std::uint8_t STX = 0x02;  // data frame
constexpr std::uint8_t ETX = 0x03;  // end frame
constexpr std::uint8_t ENQ = 0x05;  // receiver ready: send the header
constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
constexpr std::uint8_t CAN = 0x18;

}  // namespace protocol
