#include "smb_connection.h"

#include "smb2_setup.h"
#include "smb_status.h"
#include "smb_transform.h"

namespace smb {

namespace {

// Credits asked for beyond what a request spends, until this many are held.
constexpr std::uint32_t CREDITS_WANTED = 256;
// More than a server may grant is taken as this many.
constexpr std::uint32_t CREDITS_LIMIT = 65535;
constexpr std::size_t CREDIT_UNIT = 64 * 1024;

}  // namespace

void connection::set_dialect(std::uint16_t dialect, std::uint32_t server_capabilities, aead cipher)
{
    dialect_ = dialect;
    server_capabilities_ = server_capabilities;
    cipher_ = cipher;
}

bool connection::large_mtu() const
{
    return dialect_ != DIALECT_202 && (server_capabilities_ & CAP_LARGE_MTU) != 0;
}

std::uint16_t connection::charge_for(std::size_t payload) const
{
    if (!large_mtu() || payload <= CREDIT_UNIT)
        return 1;
    return static_cast<std::uint16_t>((payload - 1) / CREDIT_UNIT + 1);
}

header connection::next_header(std::uint16_t command, std::uint16_t charge)
{
    header fields;
    fields.command = command;
    // 2.0.2 knows no charges; before NEGOTIATE's answer nothing is known.
    fields.credit_charge = dialect_ == 0 || dialect_ == DIALECT_202 ? 0 : charge;
    std::uint32_t left = credits_ > charge ? credits_ - charge : 0;
    std::uint32_t asked = left < CREDITS_WANTED ? CREDITS_WANTED - left : charge;
    fields.credits = static_cast<std::uint16_t>(asked > charge ? asked : charge);
    fields.message_id = next_id_;
    fields.session_id = session_id_;
    fields.tree_id = tree_id_;
    last_id_ = next_id_;
    next_id_ += charge > 0 ? charge : 1;
    credits_ = left;
    return fields;
}

bytes connection::finish(bytes frame)
{
    std::span<std::uint8_t> message(frame.data() + FRAME_PREFIX, frame.size() - FRAME_PREFIX);
    std::uint16_t command = load_u16(message.data() + 12);
    if (command == NEGOTIATE)
        connection_hash_ = sha512_of({connection_hash_, message});
    if (command == SESSION_SETUP)
        session_hash_ = sha512_of({session_hash_, message});
    if (sealing_) {
        bytes sealed(FRAME_PREFIX);
        seal_message(cipher_, keys_.encryption, ++nonce_, session_id_, message, &sealed);
        frame.swap(sealed);
    } else if (signing_) {
        sign_message(dialect_, keys_.signing, message);
    }
    store_be32(frame.data(), static_cast<std::uint32_t>(frame.size() - FRAME_PREFIX));
    return frame;
}

bool connection::take(bytes* frame, header* fields, std::string* why)
{
    bool sealed = is_transform(*frame);
    if (sealed) {
        bytes plain;
        if (!is_smb3(dialect_) || !signing_ || !open_sealed(cipher_, keys_.decryption, session_id_, *frame, &plain)) {
            *why = "a sealed message that does not open";
            return false;
        }
        frame->swap(plain);
    }
    if (!read_header(*frame, fields) || (fields->flags & FLAG_RESPONSE) == 0) {
        *why = "a message that is not an SMB2 response";
        return false;
    }
    if (fields->next_command != 0) {
        *why = "a compounded response to a single request";
        return false;
    }
    std::uint32_t granted = credits_ + fields->credits;
    credits_ = granted < CREDITS_LIMIT ? granted : CREDITS_LIMIT;
    if (fields->message_id == UNSOLICITED_MESSAGE_ID)
        return true;  // a notice nobody asked for; the caller drops it
    if (fields->command == NEGOTIATE)
        connection_hash_ = sha512_of({connection_hash_, *frame});
    if (fields->command == SESSION_SETUP && fields->status == STATUS_MORE_PROCESSING_REQUIRED)
        session_hash_ = sha512_of({session_hash_, *frame});
    // An interim answer carries no result, only credits; it is not signed.
    if (sealed || !signing_ || fields->status == STATUS_PENDING)
        return true;
    if (sealing_) {
        *why = "a response that is not sealed";
        return false;
    }
    if ((fields->flags & FLAG_SIGNED) == 0 || !signature_valid(dialect_, keys_.signing, *frame)) {
        *why = (fields->flags & FLAG_SIGNED) == 0 ? "a response that is not signed" : "a response with a bad signature";
        return false;
    }
    return true;
}

void connection::begin_session()
{
    session_id_ = 0;
    session_hash_ = connection_hash_;
}

void connection::start_signing(const session_keys& keys)
{
    keys_ = keys;
    signing_ = true;
}

}  // namespace smb
