// Recognising a pipe name: \\SERVER\PIPE\name, with '/' for any separator
// of the prefix and PIPE in any case. Windows opens every such name itself,
// local or on another machine, so the server is not looked at here.
#include "pipe_name.h"

namespace {

constexpr std::string_view PIPE_WORD = "PIPE";

bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

bool is_pipe_word(std::string_view word)
{
    if (word.size() != PIPE_WORD.size())
        return false;
    for (std::size_t at = 0; at < word.size(); ++at) {
        char c = word[at] >= 'a' && word[at] <= 'z' ? static_cast<char>(word[at] - 'a' + 'A') : word[at];
        if (c != PIPE_WORD[at])
            return false;
    }
    return true;
}

}  // namespace

bool parse_pipe_name(std::string_view text, pipe_name* parsed)
{
    if (text.size() < 2 || !is_separator(text[0]) || !is_separator(text[1]))
        return false;
    std::string_view rest = text.substr(2);
    std::size_t server_size = 0;
    while (server_size < rest.size() && !is_separator(rest[server_size]))
        ++server_size;
    if (server_size == 0 || server_size == rest.size())
        return false;
    std::string_view after_server = rest.substr(server_size + 1);
    std::size_t word_size = PIPE_WORD.size();
    if (after_server.size() <= word_size || !is_separator(after_server[word_size]) ||
        !is_pipe_word(after_server.substr(0, word_size)))
        return false;
    parsed->server = rest.substr(0, server_size);
    parsed->name = after_server.substr(word_size + 1);
    return true;
}
