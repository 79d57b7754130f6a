#include "known_hosts_check.h"

#include <fcntl.h>
#include <glob.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "host_patterns.h"
#include "known_hosts_config.h"
#include "libssh_loader.h"

namespace {

constexpr const char* SYSTEM_CONFIG = "/etc/ssh/ssh_config";
constexpr const char* SYSTEM_FOLDER = "/etc/ssh/";
// What is offered after the types known_hosts lists: libssh's plain key
// algorithms in its own order (one its build lacks it leaves out itself).
// An RSA key is taken with SHA-2 signatures only, as by default.
constexpr std::string_view OTHER_HOST_KEY_ALGORITHMS[] = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp521",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp256",
    "sk-ssh-ed25519@openssh.com",
    "sk-ecdsa-sha2-nistp256@openssh.com",
    "rsa-sha2-512",
    "rsa-sha2-256",
};

// The text of a regular file; nothing for anything else (a missing file, a
// folder, a FIFO that would wait for a writer) or an error reading it.
std::optional<std::string> regular_file_text(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return std::nullopt;
    struct stat facts {};
    std::optional<std::string> text;
    if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode)) {
        text.emplace();
        char buffer[65536];
        for (;;) {
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0) {
                text->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0) {
                break;
            } else if (errno != EINTR) {
                text.reset();
                break;
            }
        }
    }
    ::close(fd);
    return text;
}

// The files an Include argument names: "~" the home folder, a relative
// name below `folder`, shell patterns in sorted order.
std::vector<std::string> included_texts(const std::string& argument, const std::string& home,
                                        const std::string& folder)
{
    std::optional<std::string> path = tilde_expanded(argument, home);
    if (!path)
        return {};
    if (!path->starts_with('/'))
        path = folder + *path;
    std::vector<std::string> texts;
    glob_t found{};
    if (::glob(path->c_str(), 0, nullptr, &found) == 0) {
        for (std::size_t i = 0; i < found.gl_pathc; ++i) {
            if (std::optional<std::string> text = regular_file_text(found.gl_pathv[i]))
                texts.push_back(std::move(*text));
        }
    }
    ::globfree(&found);
    return texts;
}

std::string option_text(ssh_session session, ssh_options_e option)
{
    char* raw = nullptr;
    if (libssh.ssh_options_get(session, option, &raw) != SSH_OK || raw == nullptr)
        return {};
    std::string value = raw;
    libssh.ssh_string_free_char(raw);
    return value;
}

// The server's key in its wire form.
std::optional<std::string> server_key_blob(ssh_session session)
{
    ssh_key key = nullptr;
    if (libssh.ssh_get_server_publickey(session, &key) != SSH_OK)
        return std::nullopt;
    char* text = nullptr;
    int exported = libssh.ssh_pki_export_pubkey_base64(key, &text);
    libssh.ssh_key_free(key);
    if (exported != SSH_OK || text == nullptr)
        return std::nullopt;
    std::optional<std::string> blob = base64_decoded(text);
    libssh.ssh_string_free_char(text);
    return blob;
}

std::string local_host_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

std::optional<std::string> environment_value(const std::string& name)
{
    const char* value = std::getenv(name.c_str());
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

}  // namespace

known_hosts_lookup look_up_known_hosts(ssh_session session, const std::string& server, const std::string& home)
{
    passwd* account = ::getpwuid(::getuid());
    ssh_config_subject subject{server, account != nullptr ? account->pw_name : ""};
    ssh_config_reading reading;
    const std::string user_folder = home + "/.ssh/";
    if (std::optional<std::string> text = regular_file_text(user_folder + "config")) {
        read_ssh_config(
            *text, subject, [&](const std::string& argument) { return included_texts(argument, home, user_folder); },
            &reading);
    }
    if (std::optional<std::string> text = regular_file_text(SYSTEM_CONFIG)) {
        read_ssh_config(
            *text, subject, [&](const std::string& argument) { return included_texts(argument, home, SYSTEM_FOLDER); },
            &reading);
    }

    known_hosts_lookup lookup;
    libssh.ssh_options_get_port(session, &lookup.port);
    lookup.host = lowercase(option_text(session, SSH_OPTIONS_HOST));
    lookup.alias = lowercase(reading.alias.value_or(""));
    lookup.algorithms_chosen = reading.host_key_algorithms.has_value();
    file_name_facts facts;
    facts.home = home;
    facts.local_user = subject.local_user;
    facts.uid = std::to_string(::getuid());
    facts.local_host = local_host_name();
    facts.host = lookup.host;
    facts.original_host = server;
    facts.port = std::to_string(lookup.port);
    // Before the connection libssh may not have settled the user yet; ssh's
    // default is the local one.
    facts.remote_user = option_text(session, SSH_OPTIONS_USER);
    if (facts.remote_user.empty())
        facts.remote_user = reading.user.value_or(subject.local_user);
    facts.alias = lookup.alias;

    auto read_files = [&](const std::vector<std::string>& written, bool user) {
        for (const std::string& file : written) {
            if (file == "none")
                continue;
            std::optional<std::string> path =
                user ? expanded_file_name(file, facts, environment_value) : tilde_expanded(file, home);
            if (!path)
                continue;
            if (std::optional<std::string> text = regular_file_text(*path))
                lookup.texts.push_back(std::move(*text));
        }
    };
    read_files(reading.user_files.value_or(std::vector<std::string>{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"}),
               true);
    read_files(reading.global_files.value_or(
                   std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}),
               false);
    return lookup;
}

std::string host_key_algorithms_for(const known_hosts_lookup& lookup)
{
    if (lookup.algorithms_chosen)
        return {};
    std::vector<std::string> types = server_key_types(lookup.host, lookup.port, lookup.alias, lookup.texts);
    if (types.empty())
        return {};
    std::vector<std::string> order;
    auto offer = [&](std::string_view algorithm) {
        if (std::find(order.begin(), order.end(), algorithm) == order.end())
            order.emplace_back(algorithm);
    };
    for (const std::string& type : types) {
        if (type == "ssh-rsa") {
            for (std::string_view algorithm : {"rsa-sha2-512", "rsa-sha2-256"})
                offer(algorithm);
        } else {
            offer(type);
        }
    }
    for (std::string_view algorithm : OTHER_HOST_KEY_ALGORITHMS)
        offer(algorithm);
    std::string list;
    for (const std::string& algorithm : order)
        list += (list.empty() ? "" : ",") + algorithm;
    return list;
}

std::optional<host_key_verdict> check_server_host_key(ssh_session session, const known_hosts_lookup& lookup)
{
    std::optional<std::string> blob = server_key_blob(session);
    if (!blob)
        return std::nullopt;
    return check_server_key(lookup.host, lookup.port, lookup.alias, *blob, lookup.texts);
}
