#include "pipe_name.h"

#include <unistd.h>

#include <climits>
#include <cstddef>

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

}  // namespace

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

bool is_local_server(std::string_view server)
{
    if (server == "." || same_ignoring_case(server, "localhost"))
        return true;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return false;
    return same_ignoring_case(server, host);
}
