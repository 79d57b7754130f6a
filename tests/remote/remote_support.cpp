#include "remote_support.h"

#include "daemon.h"
#include "files.h"
#include "processes.h"
#include "run_command.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <thread>

namespace remote_tests {

namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long sshd and the agent have to end on SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds ENDING_GRACE = 5s;

// An ssh tool run to its end with the system's PATH and `environment` as
// all its environment; its exit status, or -1.
int run_ssh_tool(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {})
{
    test_support::command_options options;
    options.environment = environment;
    options.inherit_environment = false;
    options.timeout = wait_limit;
    return test_support::run_command(arguments, options).status;
}

}  // namespace

bool sshd_installed()
{
    return ::access(SSHD_BINARY, X_OK) == 0;
}

std::string current_user()
{
    passwd* entry = ::getpwuid(::geteuid());
    return entry != nullptr ? entry->pw_name : "root";
}

void make_key(const std::string& path, const std::string& passphrase, const std::string& type)
{
    if (run_ssh_tool({"/usr/bin/ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", "tarvik-test", "-f", path}) != 0)
        throw std::runtime_error("ssh-keygen failed for " + path);
}

// ---- ssh_server -------------------------------------------------------------

ssh_server::ssh_server(const std::string& folder, const std::vector<std::string>& more_key_types)
    : folder_(folder), more_key_types_(more_key_types)
{
    ::mkdir(folder_.c_str(), 0700);
    make_key(folder_ + "/host_key");
    for (const std::string& type : more_key_types_)
        make_key(folder_ + "/host_key_" + type, "", type);
}

ssh_server::~ssh_server()
{
    stop();
}

void ssh_server::start(const std::vector<std::string>& authorized_public_keys)
{
    std::string keys;
    for (const std::string& key : authorized_public_keys)
        keys += key;
    test_support::write_file(folder_ + "/authorized_keys", keys);
    std::string more_host_keys;
    for (const std::string& type : more_key_types_)
        more_host_keys += "HostKey " + folder_ + "/host_key_" + type + "\n";
    test_support::write_file(folder_ + "/sshd_config",
               "ListenAddress 127.0.0.1\n"
               "HostKey " + folder_ + "/host_key\n" + more_host_keys +
               "PidFile " + folder_ + "/sshd.pid\n"
               "AuthorizedKeysFile " + folder_ + "/authorized_keys\n"
               "StrictModes no\n"
               "UsePAM no\n"
               "PubkeyAuthentication yes\n"
               "PasswordAuthentication no\n"
               "KbdInteractiveAuthentication no\n"
               "PermitRootLogin prohibit-password\n"
               // Unix socket forwarding is also bound by the TCP setting.
               "AllowTcpForwarding local\n"
               "AllowStreamLocalForwarding local\n"
               "Subsystem sftp internal-sftp\n"
               "LogLevel VERBOSE\n");
    // As root, sshd insists on its privilege separation folder, which the
    // service would have made.
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);

    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = test_support::free_loopback_port();
        pid_ = test_support::spawn_daemon(
            {SSHD_BINARY, "-D", "-e", "-f", folder_ + "/sshd_config", "-p", std::to_string(port_)},
            folder_ + "/sshd.log");
        switch (test_support::wait_for_listener(pid_, port_, wait_limit)) {
        case test_support::listener_wait::listening:
            return;
        case test_support::listener_wait::ended:
            pid_ = -1;  // perhaps the port was taken meanwhile: another one
            break;
        case test_support::listener_wait::other:
            stop();
            break;
        }
    }
    throw std::runtime_error("sshd did not start:\n" + log());
}

void ssh_server::stop()
{
    test_support::end_process(pid_, ENDING_GRACE);
    pid_ = -1;
}

std::string ssh_server::host_public_key() const
{
    return test_support::read_file(folder_ + "/host_key.pub");
}

std::string ssh_server::known_hosts_line(const std::string& public_key) const
{
    return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key;
}

std::string ssh_server::config_entry(const std::string& alias, const std::string& lines, int port) const
{
    return "Host " + alias + "\n"
           "  HostName 127.0.0.1\n"
           "  Port " + std::to_string(port != 0 ? port : port_) + "\n"
           "  User " + current_user() + "\n"
           "  GlobalKnownHostsFile /dev/null\n"
           "  " + lines + "\n";
}

std::string ssh_server::log() const
{
    return test_support::read_file(folder_ + "/sshd.log");
}

void ssh_server::end_connections()
{
    if (pid_ <= 0)
        return;
    std::map<pid_t, pid_t> parents = test_support::parents_of_processes();
    std::set<pid_t> below = {pid_};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (below.count(parent) != 0 && below.insert(pid).second)
                grew = true;
        }
    }
    below.erase(pid_);
    for (pid_t pid : below)
        ::kill(pid, SIGKILL);
}

// ---- ssh_agent --------------------------------------------------------------

ssh_agent::ssh_agent(const std::string& socket_path) : socket_path_(socket_path)
{
    pid_ = test_support::spawn_daemon({"/usr/bin/ssh-agent", "-D", "-a", socket_path_});
    auto deadline = clock::now() + wait_limit;
    struct stat facts {};
    while (::stat(socket_path_.c_str(), &facts) != 0) {
        if (clock::now() > deadline)
            throw std::runtime_error("ssh-agent did not start");
        std::this_thread::sleep_for(10ms);
    }
}

ssh_agent::~ssh_agent()
{
    test_support::end_process(pid_, ENDING_GRACE);
    ::unlink(socket_path_.c_str());
}

void ssh_agent::add(const std::string& private_key)
{
    if (run_ssh_tool({"/usr/bin/ssh-add", "-q", private_key}, {{"SSH_AUTH_SOCK", socket_path_}}) != 0)
        throw std::runtime_error("ssh-add failed for " + private_key);
}

}  // namespace remote_tests
