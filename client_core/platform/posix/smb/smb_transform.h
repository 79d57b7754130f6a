// SMB 3's encryption: a message sealed with AES-128-CCM or -GCM behind a
// TRANSFORM_HEADER, whose fields after the signature are the associated
// data and whose signature is the tag.
#pragma once

#include <cstdint>

#include "smb_crypto.h"
#include "wire_bytes.h"

namespace smb {

inline constexpr std::size_t TRANSFORM_HEADER_SIZE = 52;

// Whether `frame` starts with a transform header's protocol id.
bool is_transform(byte_view frame);

// Appends `message` sealed to `frame`. `nonce` must differ for every
// message sealed with `key`.
void seal_message(aead cipher, const digest16& key, std::uint64_t nonce, std::uint64_t session_id, byte_view message,
                  bytes* frame);

// The message inside `frame`, which must be sealed for `session_id` with
// `key`, its sizes agreeing and the message no shorter than a header; false
// otherwise.
bool open_sealed(aead cipher, const digest16& key, std::uint64_t session_id, byte_view frame, bytes* message);

}  // namespace smb
