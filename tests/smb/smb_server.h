// A private smbd for the SMB tests: Samba's file server on 127.0.0.1 and a
// spare port, with its configuration, state, sockets and logs in a folder of
// its own, one user with a password, and nothing shared with a system smbd.
// A pipe opened on its IPC$ share is handed to the Unix socket
// pipe_socket(name), where a host of the test's listens.
//
// smbd needs root to start sessions (it becomes the user for each one), so
// the tests skip where they do not run as root or smbd is not installed:
// smbd_unavailable() says why.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace smb_tests {

inline constexpr const char* SMBD_BINARY = "/usr/sbin/smbd";
inline constexpr const char* SMBPASSWD_BINARY = "/usr/bin/smbpasswd";

// Why smbd cannot be run here, or empty when it can.
std::string smbd_unavailable();

// What the server asks of its clients.
struct smb_settings {
    // "SMB2_02", "SMB2_10", "SMB3_00", "SMB3_02" or "SMB3_11"; empty for
    // smbd's own bounds.
    std::string min_protocol;
    std::string max_protocol;
    bool signing_required = false;     // server signing = mandatory
    bool encryption_required = false;  // server smb encrypt = required
    std::vector<std::string> more_lines;  // further [global] lines, as written
};

class smb_server {
public:
    // Its files go into `folder` (made if missing), or, when empty, into a
    // new folder of its own that goes when the server does.
    explicit smb_server(const smb_settings& settings = {}, const std::string& folder = "");
    ~smb_server();  // stops it
    smb_server(const smb_server&) = delete;
    smb_server& operator=(const smb_server&) = delete;

    // Writes the configuration and the user, starts smbd on a spare port and
    // returns once it takes connections; throws with its log when it does
    // not. Again after stop() or kill(), on a new port.
    void start();
    // SIGTERM, and SIGKILL for what is left after the wait limit.
    void stop();
    // SIGKILL to smbd and every process it runs for a connection, as when the
    // server machine goes away.
    void kill();
    bool running() const { return pid_ > 0; }

    const std::string& address() const { return address_; }  // 127.0.0.1
    int port() const { return port_; }
    // The user the tests log in as (the one they run as) and its password.
    const std::string& user() const { return user_; }
    const std::string& password() const { return password_; }
    const std::string& workgroup() const { return workgroup_; }

    const std::string& folder() const { return folder_; }
    std::string config_path() const;
    std::string ncalrpc_dir() const;
    // <ncalrpc dir>/np, where the pipes' sockets are.
    std::string pipe_folder() const;
    // The socket a pipe of this name is handed to (smbd lowers ASCII and
    // other letters alike; the tests use ASCII names).
    std::string pipe_socket(const std::string& name) const;
    // smbd's own output and its log files.
    std::string log() const;

private:
    void write_config() const;
    void add_user() const;

    smb_settings settings_;
    std::string folder_;
    bool own_folder_ = false;
    std::string address_ = "127.0.0.1";
    std::string user_;
    std::string password_ = "Tarvik-test-7";
    std::string workgroup_ = "TEST";
    int port_ = 0;
    pid_t pid_ = -1;
    int lifeline_ = -1;  // smbd's standard input: it ends when this closes
};

}  // namespace smb_tests
