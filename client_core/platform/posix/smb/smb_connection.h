// What a client must keep of one SMB2/3 connection to build its requests
// and trust the responses: message ids and credits, the dialect, the
// session, its keys and the pre-authentication hash, whether messages are
// signed or sealed. It owns no socket: requests come out as frames ready to
// send (the 4-byte length in front), and frames taken off the wire go in.
#pragma once

#include <cstdint>
#include <string>

#include "smb2_header.h"
#include "smb_crypto.h"
#include "smb_keys.h"
#include "wire_bytes.h"

namespace smb {

// The length in front of each message on a TCP connection.
inline constexpr std::size_t FRAME_PREFIX = 4;

class connection {
public:
    // After NEGOTIATE. `cipher` is used once the session or share seals.
    void set_dialect(std::uint16_t dialect, std::uint32_t server_capabilities, aead cipher);
    std::uint16_t dialect() const { return dialect_; }
    bool large_mtu() const;

    // Credits a request of `payload` bytes to send or receive is charged.
    std::uint16_t charge_for(std::size_t payload) const;
    bool can_send(std::uint16_t charge) const { return credits_ >= charge; }
    std::uint32_t credits() const { return credits_; }

    // A request: the header, then what `fill` writes with a byte_writer,
    // signed or sealed as the session needs. The frame holds the length in
    // front; *message_id is the request's.
    template <typename Fill>
    bytes request(std::uint16_t command, std::uint16_t charge, std::uint64_t* message_id, Fill&& fill)
    {
        bytes frame(FRAME_PREFIX);
        byte_writer out(frame);
        write_header(out, next_header(command, charge));
        *message_id = last_id_;
        fill(out);
        return finish(std::move(frame));
    }

    // Takes a frame as it came (without the length): opens it when sealed
    // and checks it. *frame then holds the plain message and *fields its
    // header. False, with *why, for a frame that cannot be trusted.
    bool take(bytes* frame, header* fields, std::string* why);

    // A new session setup (also after a refused one) starts from the
    // negotiation's hash.
    void begin_session();
    void set_session_id(std::uint64_t id) { session_id_ = id; }
    std::uint64_t session_id() const { return session_id_; }
    const digest64& session_hash() const { return session_hash_; }
    // From here on requests are signed, and responses must be signed (or
    // sealed) with `keys`.
    void start_signing(const session_keys& keys);
    const session_keys& keys() const { return keys_; }
    // From here on requests are sealed, and responses must be.
    void start_sealing() { sealing_ = true; }
    bool sealing() const { return sealing_; }
    void set_tree_id(std::uint32_t id) { tree_id_ = id; }

private:
    header next_header(std::uint16_t command, std::uint16_t charge);
    bytes finish(bytes frame);

    std::uint16_t dialect_ = 0;
    std::uint32_t server_capabilities_ = 0;
    aead cipher_ = aead::ccm;
    std::uint64_t next_id_ = 0;
    std::uint64_t last_id_ = 0;
    std::uint32_t credits_ = 1;
    std::uint64_t session_id_ = 0;
    std::uint32_t tree_id_ = 0;
    digest64 connection_hash_{};
    digest64 session_hash_{};
    session_keys keys_{};
    bool signing_ = false;
    bool sealing_ = false;
    std::uint64_t nonce_ = 0;
};

}  // namespace smb
