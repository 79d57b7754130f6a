// libssh, loaded the first time a remote pipe opens. The programs do not
// link it: a client of local pipes never maps libssh and what it brings in
// (libcrypto, the Kerberos libraries), which would cost resident memory and
// start-up time for nothing. The remote pipe code calls every libssh
// function through the table here, typed from libssh's own headers; a call
// made directly would not link, so none can be missed.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <string>

// Every libssh function the remote pipe code calls. What the headers define
// as macros (ssh_callbacks_init) needs no entry.
#define LIBSSH_FUNCTIONS(X)                                 \
    X(ssh_blocking_flush)                                   \
    X(ssh_channel_close)                                    \
    X(ssh_channel_free)                                     \
    X(ssh_channel_is_closed)                                \
    X(ssh_channel_is_eof)                                   \
    X(ssh_channel_is_open)                                  \
    X(ssh_channel_new)                                      \
    X(ssh_channel_open_forward_unix)                        \
    X(ssh_channel_read_nonblocking)                         \
    X(ssh_channel_send_eof)                                 \
    X(ssh_channel_window_size)                              \
    X(ssh_channel_write)                                    \
    X(ssh_clean_pubkey_hash)                                \
    X(ssh_connect)                                          \
    X(ssh_disconnect)                                       \
    X(ssh_event_add_fd)                                     \
    X(ssh_event_add_session)                                \
    X(ssh_event_dopoll)                                     \
    X(ssh_event_free)                                       \
    X(ssh_event_new)                                        \
    X(ssh_event_remove_fd)                                  \
    X(ssh_event_remove_session)                             \
    X(ssh_free)                                             \
    X(ssh_get_error)                                        \
    X(ssh_get_error_code)                                   \
    X(ssh_get_fingerprint_hash)                             \
    X(ssh_get_publickey_hash)                               \
    X(ssh_get_server_publickey)                             \
    X(ssh_init)                                             \
    X(ssh_is_connected)                                     \
    X(ssh_key_free)                                         \
    X(ssh_key_type)                                         \
    X(ssh_key_type_to_char)                                 \
    X(ssh_new)                                              \
    X(ssh_options_get)                                      \
    X(ssh_options_get_port)                                 \
    X(ssh_options_parse_config)                             \
    X(ssh_options_set)                                      \
    X(ssh_pki_export_pubkey_base64)                         \
    X(ssh_set_blocking)                                     \
    X(ssh_set_callbacks)                                    \
    X(ssh_string_free_char)                                 \
    X(ssh_userauth_kbdint)                                  \
    X(ssh_userauth_kbdint_getinstruction)                   \
    X(ssh_userauth_kbdint_getname)                          \
    X(ssh_userauth_kbdint_getnprompts)                      \
    X(ssh_userauth_kbdint_getprompt)                        \
    X(ssh_userauth_kbdint_setanswer)                        \
    X(ssh_userauth_list)                                    \
    X(ssh_userauth_none)                                    \
    X(ssh_userauth_password)                                \
    X(ssh_userauth_publickey_auto)                          \
    X(ssh_userauth_publickey_auto_get_current_identity)     \
    X(sftp_attributes_free)                                 \
    X(sftp_close)                                           \
    X(sftp_free)                                            \
    X(sftp_get_error)                                       \
    X(sftp_init)                                            \
    X(sftp_lstat)                                           \
    X(sftp_new)                                             \
    X(sftp_open)                                            \
    X(sftp_read)

struct libssh_functions {
#define LIBSSH_POINTER(name) decltype(&::name) name = nullptr;
    LIBSSH_FUNCTIONS(LIBSSH_POINTER)
#undef LIBSSH_POINTER
};

// The table, filled by a libssh_load that returned true; called as
// libssh.ssh_new() and so on.
extern libssh_functions libssh;

// The library's name as Debian installs it (package libssh-4).
inline constexpr const char* LIBSSH_LIBRARY = "libssh.so.4";

// Loads `library` and finds every function of the table in it, once per
// process from any thread: the first call decides, and every later call
// gives the same answer whatever it names. False when the library or one of
// its functions is missing; nothing of it stays loaded then.
bool libssh_load(const char* library = LIBSSH_LIBRARY);

// Why the load failed, in the dynamic loader's words; empty when it worked
// or has not been tried.
const std::string& libssh_load_failure();
