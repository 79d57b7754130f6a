// What an SMB server sends, into the client's parsers. The first byte picks
// the way in: a response through the connection's checks and then the
// parser of its command (before and after signing starts), an NTLM
// CHALLENGE, a SPNEGO answer to be answered as a login would, or a sealed
// message. Nothing may read outside what it was given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/posix/nettle_loader.h"
#include "platform/posix/smb/ntlm_login.h"
#include "platform/posix/smb/ntlm_messages.h"
#include "platform/posix/smb/ntlm_v2.h"
#include "platform/posix/smb/smb2_file.h"
#include "platform/posix/smb/smb2_header.h"
#include "platform/posix/smb/smb2_setup.h"
#include "platform/posix/smb/smb_connection.h"
#include "platform/posix/smb/smb_transform.h"
#include "platform/posix/smb/spnego.h"

namespace {

void parse_body(const smb::header& fields, smb::byte_view message)
{
    switch (fields.command) {
    case smb::NEGOTIATE: {
        smb::negotiate_response response;
        smb::parse_negotiate(message, &response);
        break;
    }
    case smb::SESSION_SETUP: {
        smb::session_setup_response response;
        if (smb::parse_session_setup(message, &response)) {
            smb::spnego_answer answer;
            smb::parse_spnego_answer(response.token, &answer);
        }
        break;
    }
    case smb::TREE_CONNECT: {
        smb::tree_connect_response response;
        smb::parse_tree_connect(message, &response);
        break;
    }
    case smb::CREATE: {
        smb::file_id id;
        smb::parse_create(message, &id);
        break;
    }
    case smb::READ: {
        smb::byte_view data;
        if (smb::parse_read(message, &data) && !data.empty())
            (void)data.back();
        break;
    }
    case smb::WRITE: {
        std::uint32_t count = 0;
        smb::parse_write(message, &count);
        break;
    }
    default:
        break;
    }
}

void take_response(smb::byte_view input, bool signing)
{
    smb::connection state;
    state.set_dialect(smb::DIALECT_311, smb::CAP_LARGE_MTU, smb::aead::gcm);
    state.set_session_id(0x77);
    if (signing) {
        smb::session_keys keys;
        keys.signing.fill(0x11);
        keys.decryption.fill(0x33);
        state.start_signing(keys);
    }
    smb::bytes frame(input.begin(), input.end());
    smb::header fields;
    std::string why;
    if (state.take(&frame, &fields, &why))
        parse_body(fields, frame);
}

void challenge(smb::byte_view input)
{
    smb::ntlm_challenge parsed;
    if (!smb::parse_ntlm_challenge(input, &parsed))
        return;
    smb::byte_view value;
    smb::find_av_pair(parsed.target_info, smb::AV_NB_DOMAIN_NAME, &value);
    smb::find_av_pair(parsed.target_info, smb::AV_TIMESTAMP, &value);
    smb::bytes answer = smb::target_info_with_mic(parsed.target_info);
    if (answer.size() < 8)
        std::abort();  // it always holds the flags and the end
}

void login(smb::byte_view input)
{
    smb::ntlm_login exchange;
    smb::ntlm_identity identity{"user", "", "password", "DESK"};
    smb::bytes next;
    if (exchange.respond(input, identity, &next) == smb::ntlm_login::answer::ok)
        exchange.accept_last(input);
}

void sealed(smb::byte_view input)
{
    smb::digest16 key{};
    smb::bytes message;
    smb::open_sealed(smb::aead::ccm, key, 0x77, input, &message);
    smb::open_sealed(smb::aead::gcm, key, 0x77, input, &message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool loaded = nettle_load();
    if (!loaded)
        std::abort();
    if (size == 0)
        return 0;
    smb::byte_view input(data + 1, size - 1);
    switch (data[0] % 5) {
    case 0:
        take_response(input, false);
        break;
    case 1:
        take_response(input, true);
        break;
    case 2:
        challenge(input);
        break;
    case 3:
        login(input);
        break;
    default:
        sealed(input);
        break;
    }
    return 0;
}
