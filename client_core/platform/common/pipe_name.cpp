#include "pipe_name.h"

#include <cstddef>
#include <cstdlib>

namespace {

constexpr std::string_view PIPE_WORD = "PIPE";

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

bool same_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (upper(a[i]) != upper(b[i]))
            return false;
    }
    return true;
}

bool parse_pipe_name(std::string_view text, pipe_name* parsed)
{
    if (text.size() < 2 || !is_separator(text[0]) || !is_separator(text[1]))
        return false;
    std::size_t server_begin = 2;
    std::size_t server_end = server_begin;
    while (server_end < text.size() && !is_separator(text[server_end]))
        ++server_end;
    if (server_end == server_begin || server_end == text.size())
        return false;
    std::size_t word_begin = server_end + 1;
    std::size_t word_end = word_begin + PIPE_WORD.size();
    if (word_end >= text.size() || !is_separator(text[word_end]) ||
        !same_ignoring_case(text.substr(word_begin, PIPE_WORD.size()), PIPE_WORD))
        return false;
    parsed->server = text.substr(server_begin, server_end - server_begin);
    parsed->name = text.substr(word_end + 1);
    return true;
}

namespace {

constexpr std::string_view SOCKET_PREFIX = "CoreFxPipe_";
constexpr std::string_view DEFAULT_FOLDER = "/tmp";

}  // namespace

std::string pipe_socket_path_in(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += SOCKET_PREFIX;
    path += name;
    return path;
}

std::string local_pipe_socket_path(std::string_view name)
{
    const char* folder = std::getenv("TMPDIR");
    return pipe_socket_path_in(folder != nullptr && *folder != '\0' ? std::string_view(folder) : DEFAULT_FOLDER, name);
}

std::string remote_pipe_socket_path(std::string_view name)
{
    return pipe_socket_path_in(DEFAULT_FOLDER, name);
}
