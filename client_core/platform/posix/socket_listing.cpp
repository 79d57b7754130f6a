#include "socket_listing.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

constexpr unsigned long FLAG_LISTENING = 0x00010000;  // __SO_ACCEPTCON

std::string_view last_component(std::string_view path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool same_file_on_disk(const std::string& listed, const std::string& path)
{
    struct stat a {};
    struct stat b {};
    return ::stat(listed.c_str(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// One line: "Num: RefCount Protocol Flags Type St Inode Path". The path is
// everything after the blank that follows the inode; it is missing for
// sockets that are not bound.
bool listening_path_of(std::string_view line, std::string_view* path)
{
    std::string text(line);
    unsigned long flags = 0;
    int path_begin = 0;
    if (std::sscanf(text.c_str(), "%*s %*x %*x %lx %*x %*x %*u %n", &flags, &path_begin) != 1 ||
        (flags & FLAG_LISTENING) == 0 || path_begin <= 0 || static_cast<std::size_t>(path_begin) >= line.size())
        return false;
    *path = line.substr(static_cast<std::size_t>(path_begin));
    return true;
}

}  // namespace

bool listing_has_listener(std::string_view listing, std::string_view path,
                          bool (*same_file)(const std::string& listed, const std::string& path))
{
    std::string_view own_name = last_component(path);
    while (!listing.empty()) {
        std::size_t end = listing.find('\n');
        std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        std::string_view listed;
        if (!listening_path_of(line, &listed))
            continue;
        if (listed == path)
            return true;
        if (last_component(listed) != own_name)
            continue;
        if (listed.front() != '/' && listed.front() != '@')
            return true;  // relative to a folder that cannot be known
        if (listed.front() == '/' && same_file != nullptr && same_file(std::string(listed), std::string(path)))
            return true;
    }
    return false;
}

listener_state listener_at(const std::string& path, const char* listing)
{
    // A path with a line end cannot be found in a listing of lines.
    if (path.find('\n') != std::string::npos)
        return listener_state::unknown;
    std::ifstream in(listing);
    if (!in)
        return listener_state::unknown;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return listener_state::unknown;
    if (listing_has_listener(text.str(), path, same_file_on_disk))
        return listener_state::listening;
    // A symbolic link at path: the socket is listed under its target.
    char target[PATH_MAX];
    if (::realpath(path.c_str(), target) != nullptr && path != target &&
        listing_has_listener(text.str(), target, same_file_on_disk))
        return listener_state::listening;
    return listener_state::absent;
}
