// What the remote pipe tests need besides the reference host: an OpenSSH
// server of the test's own on a loopback port, an agent, commands run to
// their end, and a client binary under a pseudo-terminal whose screen is
// kept (the questions and notices of an SSH login go there).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace remote_tests {

// The bound of every wait in these tests.
inline constexpr std::chrono::milliseconds wait_limit{20000};

inline constexpr const char* SSHD_BINARY = "/usr/sbin/sshd";

bool sshd_installed();

// Runs a program to its end with the environment given (added to PATH);
// its exit status, or -1 when it could not run or did not end in time.
int run_command(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {});

// A new key pair at `path` and `path`.pub (ed25519); `passphrase` may be
// empty. Throws when ssh-keygen fails.
void make_key(const std::string& path, const std::string& passphrase = "");

std::string read_text(const std::string& path);
void write_text(const std::string& path, const std::string& text);

// sshd on 127.0.0.1 as the current user, with its host key, authorized keys,
// configuration, pid file and log in `folder`: public keys only, Unix socket
// forwarding on, SFTP served in-process.
class ssh_server {
public:
    explicit ssh_server(const std::string& folder);
    ~ssh_server();
    ssh_server(const ssh_server&) = delete;
    ssh_server& operator=(const ssh_server&) = delete;

    // Starts on a free port and returns once it accepts connections; throws
    // with the log when it does not.
    void start(const std::vector<std::string>& authorized_public_keys);
    void stop();

    int port() const { return port_; }
    std::string host_public_key() const;  // "ssh-ed25519 AAAA... comment"
    std::string log() const;
    // Kills every process the server runs for a connection, as if the
    // server machine went away under it.
    void end_connections();

private:
    std::string folder_;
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

// A client binary as a user runs it: its controlling terminal, standard
// input and standard error are a pseudo-terminal, standard output a pipe.
// Both are read and kept apart.
class terminal_client {
public:
    terminal_client(const std::string& binary, const std::vector<std::string>& arguments,
                    const std::map<std::string, std::string>& environment, const std::string& working_directory);
    ~terminal_client();  // kills the program if it still runs
    terminal_client(const terminal_client&) = delete;
    terminal_client& operator=(const terminal_client&) = delete;

    void type(const std::string& bytes);
    // Read until standard output (or the terminal) holds `text`; false when
    // the time ran out first.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = wait_limit);
    bool wait_for_terminal(const std::string& text, std::chrono::milliseconds timeout = wait_limit);
    bool wait_for_output_size(std::size_t size, std::chrono::milliseconds timeout = wait_limit);
    // The exit status; -1 for a signal or a program that has not ended in
    // time (it is then killed).
    int wait_exit(std::chrono::milliseconds timeout = wait_limit);

    const std::string& output();
    const std::string& terminal();
    const termios& settings_before() const { return before_; }
    termios settings_now() const;
    bool terminal_restored() const;

private:
    void drain(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int output_ = -1;
    bool output_done_ = false;
    bool exited_ = false;
    int status_ = -1;
    termios before_{};
    std::string output_text_;
    std::string terminal_text_;
};

}  // namespace remote_tests
