// How smbd hands a host the pipe that a client opened on the IPC$ share.
// smbd connects to the socket <ncalrpc dir>/np/<name in lower case> and
// writes a request: a big-endian u32 length, then that many bytes of NDR
// (little-endian) that begin "NPAM", the level, the level again (the union's
// discriminant) and the level's facts about the client and its session. The
// host answers with a reply of fixed shape for the same level that makes the
// pipe a byte-mode one; from then on the connection carries the pipe's bytes
// unchanged both ways.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvik_host {

// The levels smbd writes: 5 up to Samba 4.17.8, 7 from 4.17.10, 8 from
// 4.20. Their leading fields and their replies are alike; a level not known
// here may differ in either, and is refused as smbd's own helpers do.
inline constexpr uint32_t samba_levels[] = {5, 7, 8};

// The fields every level begins with: "NPAM", level, discriminant, then the
// transport byte, two client pointers, the client's port, two server
// pointers, the server's port and the session's pointer, aligned.
inline constexpr size_t samba_request_head = 44;
// The longest request taken (the user's token grows with their groups).
inline constexpr uint32_t samba_request_most = 1 << 20;
inline constexpr size_t samba_reply_size = 36;

enum class samba_fault {
    none,
    closed,            // the connection ended before the request did
    timeout,           // the request did not come in time
    failed,            // a socket error
    too_long,          // its length is above samba_request_most
    too_short,         // shorter than the fields every level begins with
    not_npam,          // it does not begin "NPAM"
    unknown_level,     // not one of samba_levels
    mismatched_level,  // the discriminant is not the level
};

const char* to_string(samba_fault fault);

// Checks a request from the length it announced and its first bytes,
// `head` (the first samba_request_head of them, or all when fewer were
// announced); sets `level` when it is good.
samba_fault check_samba_request(uint32_t length, std::string_view head, uint32_t& level);

// The reply to a good request of `level`: file type 1 (a byte-mode pipe),
// device state 0x00ff (blocking, byte mode, the instance count field all
// ones), 4096 bytes of buffer, status 0.
std::array<uint8_t, samba_reply_size> samba_reply(uint32_t level);

struct samba_handshake {
    samba_fault fault = samba_fault::none;
    uint32_t level = 0;
    uint32_t length = 0;  // the length the request announced
    bool ok() const { return fault == samba_fault::none; }
};

// Reads one request from the connected socket `fd`, within `timeout` in
// all, reading no byte past it, and answers a good one. On any fault nothing
// is written and the caller closes the connection.
samba_handshake answer_samba_handshake(int fd, std::chrono::milliseconds timeout);

}  // namespace tarvik_host
