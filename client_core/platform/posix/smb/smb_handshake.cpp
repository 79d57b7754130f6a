#include "smb_handshake.h"

#include <chrono>
#include <thread>

#include "smb2_setup.h"
#include "smb_status.h"
#include "utf16_text.h"

namespace smb {

namespace {

// How long a server may take to answer a step.
constexpr std::chrono::seconds ANSWER_LIMIT{30};
constexpr std::uint32_t LARGE_IO = 1024 * 1024;
constexpr std::uint32_t SMALL_IO = 64 * 1024;
constexpr int MISSING_LOOKS = 5;
constexpr std::chrono::milliseconds MISSING_PAUSE{10};

constexpr std::uint16_t DIALECTS[] = {DIALECT_202, DIALECT_210, DIALECT_300, DIALECT_302, DIALECT_311};
constexpr std::uint16_t CIPHERS[] = {CIPHER_AES128_GCM, CIPHER_AES128_CCM};

step_result failed(USHORT result, std::string notice)
{
    return {result, std::move(notice)};
}

step_result unusable(const std::string& server, const std::string& why)
{
    return failed(ERROR_BAD_NETPATH, "Cannot use SMB with " + server + ": " + why + ".");
}

// Sends a request and waits for its final answer; interim answers and
// notices are passed over.
template <typename Fill>
bool exchange(link& with, std::uint16_t command, Fill&& fill, bytes* response, header* fields, std::string* why)
{
    std::uint64_t id = 0;
    bytes frame = with.state.request(command, 1, &id, fill);
    deadline until = std::chrono::steady_clock::now() + ANSWER_LIMIT;
    if (!send_frame(with.fd, frame, until)) {
        *why = "the connection failed";
        return false;
    }
    for (;;) {
        if (!receive_frame(with.fd, with.reader, response, until, why) || !with.state.take(response, fields, why))
            return false;
        if (fields->message_id == UNSOLICITED_MESSAGE_ID || fields->status == STATUS_PENDING)
            continue;
        if (fields->message_id != id || fields->command != command) {
            *why = "it answered a request that was not made";
            return false;
        }
        return true;
    }
}

bool offered(std::uint16_t dialect)
{
    for (std::uint16_t known : DIALECTS) {
        if (known == dialect)
            return true;
    }
    return false;
}

}  // namespace

step_result negotiate(link& with, const std::string& server)
{
    negotiate_request request;
    request.security_mode = SIGNING_ENABLED | SIGNING_REQUIRED;
    request.capabilities = CAP_LARGE_MTU | CAP_ENCRYPTION;
    request.dialects = DIALECTS;
    request.ciphers = CIPHERS;
    if (!fill_random(request.client_guid.data(), request.client_guid.size()) ||
        !fill_random(request.salt.data(), request.salt.size()))
        return unusable(server, "no random bytes");
    bytes message;
    header fields;
    std::string why;
    if (!exchange(with, NEGOTIATE, [&](byte_writer& out) { write_negotiate(out, request); }, &message, &fields, &why))
        return unusable(server, why);
    negotiate_response response;
    if (fields.status != STATUS_SUCCESS)
        return unusable(server, "it refused to negotiate (" + status_text(fields.status) + ")");
    if (!parse_negotiate(message, &response) || !offered(response.dialect))
        return unusable(server, "its answer to the negotiation is malformed");
    if ((response.security_mode & SIGNING_ENABLED) == 0)
        return failed(ERROR_ACCESS_DENIED, server + " does not sign its messages: refused.");
    aead cipher = aead::ccm;
    if (response.dialect == DIALECT_311) {
        if (response.preauth_hash != HASH_SHA512)
            return unusable(server, "it does not protect the negotiation with SHA-512");
        if (response.cipher != 0 && response.cipher != CIPHER_AES128_CCM && response.cipher != CIPHER_AES128_GCM)
            return unusable(server, "it chose a cipher that was not offered");
        cipher = response.cipher == CIPHER_AES128_GCM ? aead::gcm : aead::ccm;
    }
    with.state.set_dialect(response.dialect, response.capabilities, cipher);
    std::uint32_t most = with.state.large_mtu() ? LARGE_IO : SMALL_IO;
    with.read_size = std::min(most, response.max_read);
    with.write_size = std::min(most, response.max_write);
    if (with.read_size == 0 || with.write_size == 0)
        return unusable(server, "it reads and writes nothing");
    return {};
}

step_result log_in(link& with, const std::string& server, const ntlm_identity& identity)
{
    with.state.begin_session();
    ntlm_login login;
    std::uint8_t mode = SIGNING_ENABLED | SIGNING_REQUIRED;
    bytes message;
    header fields;
    std::string why;
    auto refused = [&](const std::string& account) {
        return failed(ERROR_ACCESS_DENIED, server + " refused the login (as " + account + ").");
    };
    if (!exchange(with, SESSION_SETUP, [&](byte_writer& out) { write_session_setup(out, mode, login.first_token()); },
                  &message, &fields, &why))
        return unusable(server, why);
    session_setup_response response;
    if (fields.status != STATUS_MORE_PROCESSING_REQUIRED) {
        if (result_of_login_status(fields.status) != NO_ERROR)
            return refused(identity.user);
        return unusable(server, "it did not begin the login (" + status_text(fields.status) + ")");
    }
    if (!parse_session_setup(message, &response))
        return unusable(server, "its answer to the login is malformed");
    with.state.set_session_id(fields.session_id);

    bytes next;
    switch (login.respond(response.token, identity, &next)) {
    case ntlm_login::answer::ok:
        break;
    case ntlm_login::answer::weak:
        return failed(ERROR_ACCESS_DENIED, server + " offers no NTLMv2 session security: refused.");
    case ntlm_login::answer::rejected:
        return failed(ERROR_ACCESS_DENIED, server + " does not take an NTLM login: refused.");
    default:
        return unusable(server, "its login challenge is malformed");
    }
    std::string account = login.domain_used().empty() ? identity.user : login.domain_used() + "\\" + identity.user;
    if (!exchange(with, SESSION_SETUP, [&](byte_writer& out) { write_session_setup(out, mode, next); }, &message,
                  &fields, &why))
        return unusable(server, why);
    if (fields.status != STATUS_SUCCESS) {
        if (result_of_login_status(fields.status) != NO_ERROR || fields.status == STATUS_MORE_PROCESSING_REQUIRED)
            return refused(account);
        return unusable(server, "the login failed (" + status_text(fields.status) + ")");
    }
    if (!parse_session_setup(message, &response) || fields.session_id != with.state.session_id())
        return unusable(server, "its answer to the login is malformed");
    if ((response.session_flags & (SESSION_IS_GUEST | SESSION_IS_NULL)) != 0)
        return failed(ERROR_ACCESS_DENIED, server + " took the login (as " + account +
                                               ") for a guest's, not the user's: refused.");
    session_keys keys = derive_session_keys(with.state.dialect(), login.session_key(), with.state.session_hash());
    if ((fields.flags & FLAG_SIGNED) == 0 || !signature_valid(with.state.dialect(), keys.signing, message))
        return failed(ERROR_ACCESS_DENIED, server + " does not sign the login's answer correctly: refused.");
    if (!login.accept_last(response.token))
        return failed(ERROR_ACCESS_DENIED, server + "'s answer to the login does not check: refused.");
    with.state.start_signing(keys);
    if ((response.session_flags & SESSION_ENCRYPT_DATA) != 0) {
        if (!is_smb3(with.state.dialect()))
            return unusable(server, "it wants encryption with a dialect that has none");
        with.state.start_sealing();
    }
    return {};
}

step_result connect_ipc(link& with, const std::string& server)
{
    bytes path = utf16_of("\\\\" + server + "\\IPC$");
    bytes message;
    header fields;
    std::string why;
    if (!exchange(with, TREE_CONNECT, [&](byte_writer& out) { write_tree_connect(out, path); }, &message, &fields,
                  &why))
        return unusable(server, why);
    if (fields.status != STATUS_SUCCESS) {
        USHORT result = result_of_login_status(fields.status);
        if (result == NO_ERROR)
            return unusable(server, "it refused its IPC$ share (" + status_text(fields.status) + ")");
        return failed(result, server + " refused its IPC$ share (" + status_text(fields.status) + ").");
    }
    tree_connect_response response;
    if (!parse_tree_connect(message, &response))
        return unusable(server, "its answer to the share's connection is malformed");
    with.state.set_tree_id(fields.tree_id);
    if ((response.share_flags & SHARE_ENCRYPT_DATA) != 0 && !with.state.sealing()) {
        if (!is_smb3(with.state.dialect()))
            return unusable(server, "it wants encryption with a dialect that has none");
        with.state.start_sealing();
    }
    return {};
}

step_result create_pipe(link& with, const std::string& name, file_id* id)
{
    bytes utf16_name = utf16_of(name);
    bytes message;
    header fields;
    std::string why;
    // A host may be listening afresh just then (after its last busy
    // instance freed): a missing pipe is looked for a few times, as a local
    // pipe's socket is.
    for (int look = 0;; ++look) {
        if (!exchange(with, CREATE, [&](byte_writer& out) { write_create(out, utf16_name); }, &message, &fields, &why))
            return failed(ERROR_BAD_NETPATH, "The SMB connection failed while opening the pipe: " + why + ".");
        if (fields.status != STATUS_OBJECT_NAME_NOT_FOUND || look + 1 == MISSING_LOOKS)
            break;
        std::this_thread::sleep_for(MISSING_PAUSE);
    }
    if (fields.status != STATUS_SUCCESS)
        return {result_of_create_status(fields.status), {}};
    if (!parse_create(message, id))
        return failed(ERROR_BAD_NETPATH, "The server's answer to opening the pipe is malformed.");
    return {};
}

}  // namespace smb
