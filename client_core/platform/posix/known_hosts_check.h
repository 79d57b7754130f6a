// The check of a connected server's host key: the key against the known
// hosts files the ssh configuration names, under the name ssh looks the
// server up by (HostKeyAlias, else the host after HostName, with the port
// when it is not 22). libssh's own check is not asked: StrictHostKeyChecking
// no in the configuration makes it accept any key.
#pragma once

#include <libssh/libssh.h>

#include <optional>
#include <string>
#include <vector>

#include "known_hosts.h"

// The server as its key is looked up, and the texts of the files that
// list keys for it. Read once the configuration is parsed and before the
// connection, so that the host key algorithms can be ordered by it; the
// check uses the same reading.
struct known_hosts_lookup {
    std::string host;   // after HostName, lowercase
    unsigned port = 22;
    std::string alias;  // HostKeyAlias, lowercase; empty without one
    std::vector<std::string> texts;
    bool algorithms_chosen = false;  // HostKeyAlgorithms in the configuration
};

// `server` is the name the client was given, `home` the folder whose .ssh
// holds the user's configuration.
known_hosts_lookup look_up_known_hosts(ssh_session session, const std::string& server, const std::string& home);

// The host key algorithms to offer, as ssh orders them: those of the key
// types listed for the server first, then the others, so that a server
// with keys of several types shows the one that is known. Empty (libssh's
// own order) when no plain key is listed or the configuration chose.
std::string host_key_algorithms_for(const known_hosts_lookup& lookup);

// What the files say about the server's key; nothing when the key cannot
// be had from the session.
std::optional<host_key_verdict> check_server_host_key(ssh_session session, const known_hosts_lookup& lookup);
