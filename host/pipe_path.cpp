#include "host/pipe_path.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>

namespace tarvik_host {

namespace {

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_slash(char c) { return c == '\\' || c == '/'; }

bool is_local_server(std::string_view server)
{
    if (server == "." || same_ignoring_case(server, "localhost"))
        return true;
    char host[HOST_NAME_MAX + 1] = {};
    return ::gethostname(host, sizeof host - 1) == 0 && same_ignoring_case(server, host);
}

}  // namespace

std::string pipe_socket_path(std::string_view name)
{
    const char* tmpdir = std::getenv("TMPDIR");
    std::string path = (tmpdir != nullptr && *tmpdir != '\0') ? tmpdir : "/tmp";
    path += "/CoreFxPipe_";
    path += name;
    return path;
}

std::string pipe_name_from_argument(std::string_view argument)
{
    if (argument.size() < 2 || !is_slash(argument[0]) || !is_slash(argument[1]))
        return std::string(argument);
    std::string_view rest = argument.substr(2);
    size_t server_end = rest.find_first_of("\\/");
    if (server_end == std::string_view::npos)
        return {};
    std::string_view server = rest.substr(0, server_end);
    rest = rest.substr(server_end + 1);
    if (rest.size() < 5 || !same_ignoring_case(rest.substr(0, 4), "pipe") || !is_slash(rest[4]))
        return {};
    if (!is_local_server(server))
        return {};
    return std::string(rest.substr(5));
}

}  // namespace tarvik_host
