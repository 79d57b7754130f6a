// What the remote pipe tests need besides the reference host: an OpenSSH
// server of the test's own on a loopback port, an agent, and key pairs. The clients themselves run under test_support::program_run,
// which keeps what they write to the terminal (the questions and notices of
// an SSH login go there).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "wait_limit.h"

namespace remote_tests {

using test_support::wait_limit;

inline constexpr const char* SSHD_BINARY = "/usr/sbin/sshd";

bool sshd_installed();
// Why a test skips where it is not.
inline constexpr const char* SSHD_MISSING =
    "/usr/sbin/sshd is missing (Debian package openssh-server), so remote pipes cannot be tested here";

// The name of the user the tests run as.
std::string current_user();

// A new key pair at `path` and `path`.pub (ed25519 unless `type` says
// otherwise); `passphrase` may be empty. Throws when ssh-keygen fails.
void make_key(const std::string& path, const std::string& passphrase = "", const std::string& type = "ed25519");

// sshd on 127.0.0.1 as the current user, with its host key, authorized keys,
// configuration, pid file and log in `folder`: public keys only, Unix socket
// forwarding on, SFTP served in-process. An ed25519 host key, and one more
// of each of `more_key_types` (host_key_TYPE), which sshd offers after it.
class ssh_server {
public:
    explicit ssh_server(const std::string& folder, const std::vector<std::string>& more_key_types = {});
    ~ssh_server();
    ssh_server(const ssh_server&) = delete;
    ssh_server& operator=(const ssh_server&) = delete;

    // Starts on a free port and returns once it accepts connections; throws
    // with the log when it does not.
    void start(const std::vector<std::string>& authorized_public_keys);
    void stop();

    int port() const { return port_; }
    std::string host_public_key() const;  // "ssh-ed25519 AAAA... comment"
    // A known_hosts line that gives this server `public_key`.
    std::string known_hosts_line(const std::string& public_key) const;
    // An ssh configuration entry by which `alias` reaches this server (or
    // `port`) as the current user, with no global known hosts; `lines`
    // (one or more "Keyword value" lines) end it.
    std::string config_entry(const std::string& alias, const std::string& lines, int port = 0) const;
    std::string log() const;
    // Kills every process the server runs for a connection, as if the
    // server machine went away under it.
    void end_connections();

private:
    std::string folder_;
    std::vector<std::string> more_key_types_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// ssh-agent listening at `socket_path` (it must fit a socket address).
class ssh_agent {
public:
    explicit ssh_agent(const std::string& socket_path);
    ~ssh_agent();
    ssh_agent(const ssh_agent&) = delete;
    ssh_agent& operator=(const ssh_agent&) = delete;

    void add(const std::string& private_key);
    const std::string& socket_path() const { return socket_path_; }

private:
    std::string socket_path_;
    pid_t pid_ = -1;
};

}  // namespace remote_tests
