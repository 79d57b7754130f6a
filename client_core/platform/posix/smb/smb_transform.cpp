#include "smb_transform.h"

#include <algorithm>

#include "smb2_header.h"

namespace smb {

namespace {

constexpr std::uint8_t PROTOCOL_ID[4] = {0xFD, 'S', 'M', 'B'};
constexpr std::size_t TAG_OFFSET = 4;
constexpr std::size_t NONCE_OFFSET = 20;
constexpr std::uint16_t ENCRYPTED = 0x0001;

std::size_t nonce_size(aead cipher)
{
    return cipher == aead::ccm ? 11 : 12;
}

}  // namespace

bool is_transform(byte_view frame)
{
    return frame.size() >= 4 && std::equal(frame.begin(), frame.begin() + 4, PROTOCOL_ID);
}

void seal_message(aead cipher, const digest16& key, std::uint64_t nonce, std::uint64_t session_id, byte_view message,
                  bytes* frame)
{
    std::size_t start = frame->size();
    byte_writer out(*frame);
    out.put(PROTOCOL_ID);
    out.zeros(16);  // the tag
    out.u64(nonce);
    out.zeros(8);
    out.u32(static_cast<std::uint32_t>(message.size()));
    out.u16(0);
    out.u16(ENCRYPTED);
    out.u64(session_id);
    out.put(message);
    std::uint8_t* header = frame->data() + start;
    byte_view associated(header + NONCE_OFFSET, TRANSFORM_HEADER_SIZE - NONCE_OFFSET);
    aead_encrypt(cipher, key, byte_view(header + NONCE_OFFSET, nonce_size(cipher)), associated,
                 header + TRANSFORM_HEADER_SIZE, message.size(), header + TAG_OFFSET);
}

bool open_sealed(aead cipher, const digest16& key, std::uint64_t session_id, byte_view frame, bytes* message)
{
    byte_reader in(frame);
    byte_view protocol = in.take(4);
    byte_view tag = in.take(16);
    byte_view nonce = in.take(16);
    std::uint32_t size = in.u32();
    in.skip(2);
    std::uint16_t flags = in.u16();
    std::uint64_t sealed_for = in.u64();
    // What is sealed is an SMB2 message: a header at least.
    if (!in.ok() || !std::equal(protocol.begin(), protocol.end(), PROTOCOL_ID) || flags != ENCRYPTED ||
        sealed_for != session_id || size != in.left() || size < HEADER_SIZE)
        return false;
    message->assign(frame.begin() + TRANSFORM_HEADER_SIZE, frame.end());
    return aead_decrypt(cipher, key, nonce.first(nonce_size(cipher)),
                        frame.subspan(NONCE_OFFSET, TRANSFORM_HEADER_SIZE - NONCE_OFFSET), message->data(),
                        message->size(), tag.data());
}

}  // namespace smb
