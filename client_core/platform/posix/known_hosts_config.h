// What the ssh configuration says about where a server's host key is looked
// up, read as ssh reads it: HostKeyAlias, UserKnownHostsFile and
// GlobalKnownHostsFile (with HostName and User, which Match tests, and
// HostKeyAlgorithms, which decides whether the client orders them), the
// first value of each that applies winning, in Host and Match blocks and
// through Include. libssh reads none of the first three fully (it ignores
// HostKeyAlias and keeps one file of each list), so the check of the host
// key reads them here. Pure code but for %C, which takes nettle's SHA-1.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ssh_config_subject {
    std::string host;  // as the client was given it
    std::string local_user;
};

// Each as written in the configuration; nothing where no line set it.
struct ssh_config_reading {
    std::optional<std::string> host_name;
    std::optional<std::string> user;
    std::optional<std::string> alias;
    std::optional<std::vector<std::string>> user_files;
    std::optional<std::vector<std::string>> global_files;
    std::optional<std::string> host_key_algorithms;  // the user's own choice, which libssh takes
};

// The texts of the files an Include argument names, as written there.
using config_includer = std::function<std::vector<std::string>(const std::string& argument)>;

// Reads one configuration file's `text` into `reading`, where nothing
// has set a value yet. Match exec, canonical and final are taken as not
// matching: no command is run for them.
void read_ssh_config(std::string_view text, const ssh_config_subject& subject, const config_includer& include,
                     ssh_config_reading* reading);

// `written` with "~" or "~/" at its start standing for `home`; nothing for
// "~user", another user's home, which is not looked up.
std::optional<std::string> tilde_expanded(std::string_view written, const std::string& home);

// What a file name of UserKnownHostsFile is expanded with.
struct file_name_facts {
    std::string home;           // ~ and %d
    std::string local_user;     // %u
    std::string uid;            // %i
    std::string local_host;     // %l, and %L up to its first '.'
    std::string host;           // %h: the server's name after HostName
    std::string original_host;  // %n
    std::string port;           // %p
    std::string remote_user;    // %r
    std::string alias;          // %k, when HostKeyAlias is set
};

// The file `written` names: tilde_expanded, %-tokens
// and ${NAME} (from `environment`) replaced; nothing when it holds a token
// unknown or a variable unset, as ssh gives up on such a name.
std::optional<std::string> expanded_file_name(std::string_view written, const file_name_facts& facts,
                                              const std::function<std::optional<std::string>(const std::string&)>&
                                                  environment);
