// The check of a connected server's host key: the key against the known
// hosts files the ssh configuration names, under the name ssh looks the
// server up by (HostKeyAlias, else the host after HostName, with the port
// when it is not 22). libssh's own check is not asked: StrictHostKeyChecking
// no in the configuration makes it accept any key.
#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>

#include "known_hosts.h"

// What the files say about the server's key; nothing when the key cannot
// be had from the session. `server` is the name the client was given,
// `home` the folder whose .ssh holds the user's configuration.
std::optional<host_key_verdict> check_server_host_key(ssh_session session, const std::string& server,
                                                      const std::string& home);
