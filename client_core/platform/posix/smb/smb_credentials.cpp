#include "smb_credentials.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "servers_file.h"

namespace {

constexpr std::size_t FILE_LIMIT = 64 * 1024;

void wipe_text(std::string* text)
{
    if (!text->empty())
        ::explicit_bzero(text->data(), text->size());
    text->clear();
}

}  // namespace

std::string credentials_path(const std::string& written)
{
    if (written.rfind("~/", 0) == 0) {
        const char* home = std::getenv("HOME");
        return std::string(home != nullptr ? home : "") + written.substr(1);
    }
    if (!written.empty() && written.front() == '/')
        return written;
    std::string servers = servers_file_path();
    std::size_t slash = servers.rfind('/');
    return (slash == std::string::npos ? std::string(".") : servers.substr(0, slash)) + "/" + written;
}

bool read_credentials_file(const std::string& path, smb_account* account, std::string* problem)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        *problem = "Cannot read the credentials file " + path + ": " + std::strerror(errno) + ".";
        return false;
    }
    // Looked at through the open file, so that what is read is what was
    // checked.
    struct stat facts {};
    if (::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode) || facts.st_uid != ::geteuid() ||
        (facts.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        ::close(fd);
        *problem = "The credentials file " + path +
                   " is refused: it must be a file of yours that only you may read (chmod 600).";
        return false;
    }
    std::string text;
    char piece[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, piece, sizeof piece)) > 0 && text.size() < FILE_LIMIT)
        text.append(piece, static_cast<std::size_t>(got));
    ::explicit_bzero(piece, sizeof piece);
    ::close(fd);

    std::string_view rest = text;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string_view::npos)
            continue;
        std::string_view key = line.substr(0, equals);
        std::string_view value = line.substr(equals + 1);
        if (key == "username") {
            account->user = value;
        } else if (key == "domain") {
            account->domain = value;
        } else if (key == "password") {
            wipe_text(&account->password);
            account->password = value;
            account->has_password = true;
        }
    }
    wipe_text(&text);
    return true;
}

std::string login_name()
{
    if (const passwd* entry = ::getpwuid(::geteuid()))
        return entry->pw_name;
    for (const char* variable : {"USER", "LOGNAME"}) {
        const char* name = std::getenv(variable);
        if (name != nullptr && *name != '\0')
            return name;
    }
    return {};
}
