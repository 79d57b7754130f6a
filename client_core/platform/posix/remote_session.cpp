#include "remote_session.h"

#include <libssh/callbacks.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "known_hosts_check.h"
#include "libssh_loader.h"
#include "nettle_loader.h"
#include "remote_terminal.h"

namespace {

constexpr std::size_t HOST_NAME_LIMIT = 253;
constexpr int PASSWORD_TRIES = 3;

bool is_letter_or_digit(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A string libssh allocated.
struct ssh_text_free {
    void operator()(char* text) const { libssh.ssh_string_free_char(text); }
};
using ssh_text = std::unique_ptr<char, ssh_text_free>;

std::string option_of(ssh_session session, ssh_options_e option)
{
    char* raw = nullptr;
    if (libssh.ssh_options_get(session, option, &raw) != SSH_OK || raw == nullptr)
        return {};
    ssh_text value(raw);
    return value.get();
}

// The home folder: HOME taking precedence over the password database, so
// that a HOME of one's own brings a configuration of one's own.
std::string home_folder()
{
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0')
        home = variable;
    else if (passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_dir != nullptr)
        home = account->pw_dir;
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return home;
}

// ~/.ssh as libssh is to read it; empty when HOME is not set, and libssh
// finds it in the password database itself.
std::string ssh_folder()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0')
        return {};
    return home_folder() + "/.ssh";
}

// The session being logged in by this thread. The callbacks are shared by
// every session and live as long as the process, as libssh keeps a pointer.
thread_local ssh_session session_logging_in = nullptr;
ssh_callbacks_struct key_callbacks;

// libssh asks for the passphrase of an encrypted key through this.
int ask_passphrase(const char*, char* buffer, std::size_t length, int echo, int, void*)
{
    ssh_session session = session_logging_in;
    if (session == nullptr)
        return -1;
    std::string key = "key";
    char* identity = nullptr;
    if (libssh.ssh_userauth_publickey_auto_get_current_identity(session, &identity) == SSH_OK && identity != nullptr) {
        key = "key '" + printable(identity) + "'";
        libssh.ssh_string_free_char(identity);
    }
    std::string answer;
    if (length == 0 || !ask_on_terminal("Enter passphrase for " + key + ": ", echo != 0, &answer))
        return -1;
    bool fits = answer.size() < length;
    if (fits) {
        std::memcpy(buffer, answer.data(), answer.size());
        buffer[answer.size()] = '\0';
    }
    wipe(&answer);
    return fits ? 0 : -1;
}

std::string fingerprint_of_server(ssh_session session)
{
    ssh_key key = nullptr;
    if (libssh.ssh_get_server_publickey(session, &key) != SSH_OK)
        return {};
    unsigned char* hash = nullptr;
    std::size_t hash_length = 0;
    std::string shown;
    if (libssh.ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_length) == SSH_OK) {
        if (char* text = libssh.ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_length)) {
            shown = std::string(libssh.ssh_key_type_to_char(libssh.ssh_key_type(key))) + " " + text;
            libssh.ssh_string_free_char(text);
        }
        libssh.ssh_clean_pubkey_hash(&hash);
    }
    libssh.ssh_key_free(key);
    return shown;
}

// The host key must be in known_hosts already; it is never added here.
// The check is the client's own, whatever the configuration says about
// checking.
bool host_key_accepted(ssh_session session, const std::string& server, const known_hosts_lookup& lookup)
{
    std::optional<host_key_verdict> verdict = check_server_host_key(session, lookup);
    if (verdict == host_key_verdict::known)
        return true;
    std::string fingerprint = fingerprint_of_server(session);
    std::string key = fingerprint.empty() ? "" : " (" + fingerprint + ")";
    std::string to_accept = "connect once with \"ssh " + server + "\" to check and accept it, then try again.";
    if (!verdict) {
        remote_notice("Cannot check the host key of " + server + ": " + printable(libssh.ssh_get_error(session)));
        return false;
    }
    switch (*verdict) {
    case host_key_verdict::revoked:
        remote_notice("The host key of " + server + key +
                      " is marked as revoked in known_hosts: it must not be trusted, and someone may be "
                      "intercepting the connection. Refused.");
        break;
    case host_key_verdict::changed:
    case host_key_verdict::other_types:
        remote_notice("The host key of " + server + key +
                      " is not the one known for it: someone may be intercepting the connection. "
                      "Refused. If the server's key did change, remove the old one from ~/.ssh/known_hosts, then " +
                      to_accept);
        break;
    case host_key_verdict::authority_only:
        remote_notice("The host key of " + server + key +
                      " is known only through a @cert-authority line, and host certificates are not supported. "
                      "Refused: known_hosts needs a line with the server's own key.");
        break;
    case host_key_verdict::certificate:
        remote_notice("The host key of " + server + key +
                      " is a certificate, and host certificates are not supported. Refused.");
        break;
    case host_key_verdict::unknown:
    case host_key_verdict::known:
        remote_notice("The host key of " + server + key + " is not known. Refused: " + to_accept);
        break;
    }
    return false;
}

// One round of keyboard-interactive login after another, each question asked
// on the terminal.
int log_in_interactively(ssh_session session)
{
    int result = libssh.ssh_userauth_kbdint(session, nullptr, nullptr);
    while (result == SSH_AUTH_INFO) {
        for (const char* text :
             {libssh.ssh_userauth_kbdint_getname(session), libssh.ssh_userauth_kbdint_getinstruction(session)}) {
            if (text != nullptr && *text != '\0')
                show_on_terminal(printable(text));
        }
        int questions = libssh.ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < questions; ++i) {
            char echo = 0;
            const char* prompt = libssh.ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
            std::string answer;
            if (!ask_on_terminal(printable(prompt != nullptr ? prompt : "Answer: "), echo != 0, &answer))
                return SSH_AUTH_DENIED;
            int set = libssh.ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i), answer.c_str());
            wipe(&answer);
            if (set < 0)
                return SSH_AUTH_ERROR;
        }
        result = libssh.ssh_userauth_kbdint(session, nullptr, nullptr);
    }
    return result;
}

int log_in_with_password(ssh_session session)
{
    std::string prompt = printable(option_of(session, SSH_OPTIONS_USER) + "@" + option_of(session, SSH_OPTIONS_HOST)) +
                         "'s password: ";
    int result = SSH_AUTH_DENIED;
    for (int attempt = 0; attempt < PASSWORD_TRIES && result == SSH_AUTH_DENIED; ++attempt) {
        std::string password;
        if (!ask_on_terminal(prompt, false, &password))
            return SSH_AUTH_DENIED;
        result = libssh.ssh_userauth_password(session, nullptr, password.c_str());
        wipe(&password);
    }
    return result;
}

// The agent and the key files first, then questions on the terminal. Each
// way is tried once, in the order the server allows them.
bool logged_in(ssh_session session, const std::string& server)
{
    int result = libssh.ssh_userauth_none(session, nullptr);
    bool tried_keys = false;
    bool tried_interactive = false;
    bool tried_password = false;
    while (result != SSH_AUTH_SUCCESS && result != SSH_AUTH_ERROR) {
        int allowed = libssh.ssh_userauth_list(session, nullptr);
        if ((allowed & SSH_AUTH_METHOD_PUBLICKEY) != 0 && !tried_keys) {
            tried_keys = true;
            result = libssh.ssh_userauth_publickey_auto(session, nullptr, nullptr);
        } else if ((allowed & SSH_AUTH_METHOD_INTERACTIVE) != 0 && !tried_interactive) {
            tried_interactive = true;
            result = log_in_interactively(session);
        } else if ((allowed & SSH_AUTH_METHOD_PASSWORD) != 0 && !tried_password) {
            tried_password = true;
            result = log_in_with_password(session);
        } else {
            break;
        }
    }
    if (result == SSH_AUTH_SUCCESS)
        return true;
    if (result == SSH_AUTH_ERROR)
        remote_notice("Login to " + server + " failed: " + printable(libssh.ssh_get_error(session)));
    else
        remote_notice(server + " refused the login (as " + printable(option_of(session, SSH_OPTIONS_USER)) + ").");
    return false;
}

}  // namespace

bool is_plausible_host_name(std::string_view server)
{
    if (server.empty() || server.size() > HOST_NAME_LIMIT || !is_letter_or_digit(server.front()))
        return false;
    for (char c : server) {
        if (!is_letter_or_digit(c) && c != '.' && c != '-')
            return false;
    }
    return true;
}

USHORT open_ssh_session(const std::string& server, ssh_session* session_out)
{
    // Without libssh no server can be reached.
    if (!libssh_load()) {
        remote_notice("Remote pipes need libssh (Debian package libssh-4), which could not be loaded: " +
                      printable(libssh_load_failure()));
        return ERROR_BAD_NETPATH;
    }
    // Nor can a host key be checked without nettle.
    if (!nettle_load()) {
        remote_notice("Remote pipes need nettle (Debian package libnettle8), which could not be loaded: " +
                      printable(nettle_load_failure()));
        return ERROR_BAD_NETPATH;
    }
    static std::once_flag library_ready;
    std::call_once(library_ready, [] {
        libssh.ssh_init();
        key_callbacks.auth_function = ask_passphrase;
        ssh_callbacks_init(&key_callbacks);
    });

    ssh_session session = libssh.ssh_new();
    if (session == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;

    if (libssh.ssh_options_set(session, SSH_OPTIONS_HOST, server.c_str()) != SSH_OK) {
        remote_notice(printable(server) + " is not a host name.");
        libssh.ssh_free(session);
        return ERROR_BAD_NETPATH;
    }
    std::string folder = ssh_folder();
    bool configured = (folder.empty() ||
                       libssh.ssh_options_set(session, SSH_OPTIONS_SSH_DIR, folder.c_str()) == SSH_OK) &&
                      libssh.ssh_options_parse_config(session, nullptr) == SSH_OK &&
                      libssh.ssh_set_callbacks(session, &key_callbacks) == SSH_OK;
    if (!configured) {
        remote_notice("Cannot use the ssh configuration for " + server + ": " +
                      printable(libssh.ssh_get_error(session)));
        libssh.ssh_free(session);
        return ERROR_BAD_NETPATH;
    }
    // A server with keys of several types shows the one known_hosts lists;
    // should libssh not take the list, its own order stays.
    const known_hosts_lookup lookup = look_up_known_hosts(session, server, home_folder());
    if (std::string algorithms = host_key_algorithms_for(lookup); !algorithms.empty())
        libssh.ssh_options_set(session, SSH_OPTIONS_HOSTKEYS, algorithms.c_str());
    if (libssh.ssh_connect(session) != SSH_OK) {
        remote_notice("Cannot reach " + server + ": " + printable(libssh.ssh_get_error(session)));
        libssh.ssh_free(session);
        return ERROR_BAD_NETPATH;
    }
    session_logging_in = session;
    bool accepted = host_key_accepted(session, server, lookup) && logged_in(session, server);
    session_logging_in = nullptr;
    if (!accepted) {
        close_ssh_session(session);
        return ERROR_ACCESS_DENIED;
    }
    *session_out = session;
    return NO_ERROR;
}

void close_ssh_session(ssh_session session)
{
    libssh.ssh_disconnect(session);
    libssh.ssh_free(session);
}
