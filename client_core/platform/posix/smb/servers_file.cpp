#include "servers_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "pipe_name.h"

namespace {

std::vector<std::string_view> words_of(std::string_view line)
{
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r'))
            ++at;
        std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\r')
            ++at;
        if (at > start)
            words.push_back(line.substr(start, at - start));
    }
    return words;
}

bool parse_port(std::string_view word, std::uint16_t* port)
{
    if (word.empty() || word.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// The words after "smb".
bool parse_smb_words(const std::vector<std::string_view>& words, server_choice* choice, std::string* problem)
{
    for (std::size_t i = 2; i < words.size(); ++i) {
        std::string_view word = words[i];
        std::size_t equals = word.find('=');
        if (equals == std::string_view::npos) {
            if (i != 2 || !parse_port(word, &choice->port)) {
                *problem = "\"" + std::string(word) + "\" is neither a port (1-65535) nor NAME=VALUE";
                return false;
            }
            continue;
        }
        std::string_view key = word.substr(0, equals);
        std::string value(word.substr(equals + 1));
        if (value.empty()) {
            *problem = std::string(key) + "= has no value";
            return false;
        }
        if (key == "user")
            choice->user = value;
        else if (key == "domain")
            choice->domain = value;
        else if (key == "credentials")
            choice->credentials = value;
        else {
            *problem = "\"" + std::string(key) + "\" is not user, domain or credentials";
            return false;
        }
    }
    return true;
}

}  // namespace

std::string servers_file_path()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && *config != '\0')
        return std::string(config) + "/tarvik/servers";
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0')
        return std::string(home) + "/.config/tarvik/servers";
    return {};
}

bool find_server_choice(std::string_view text, std::string_view server, server_choice* choice,
                        std::string* problem)
{
    *choice = server_choice{};
    int number = 0;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        std::vector<std::string_view> words = words_of(line);
        if (words.empty() || words[0].front() == '#' || !same_ignoring_case(words[0], server))
            continue;
        choice->line = number;
        if (words.size() == 2 && words[1] == "ssh") {
            choice->how = server_choice::transport::ssh;
            return true;
        }
        if (words.size() >= 2 && words[1] == "smb") {
            choice->how = server_choice::transport::smb;
            if (parse_smb_words(words, choice, problem))
                return true;
        } else {
            *problem = "a server's line is \"SERVER smb [PORT] [user=NAME] [domain=NAME] [credentials=FILE]\" "
                       "or \"SERVER ssh\"";
        }
        *problem = "line " + std::to_string(number) + ": " + *problem;
        return false;
    }
    return true;
}

bool read_server_choice(std::string_view server, server_choice* choice, std::string* problem)
{
    *choice = server_choice{};
    std::string path = servers_file_path();
    if (path.empty())
        return true;
    std::ifstream file(path);
    if (!file)
        return true;
    std::ostringstream text;
    text << file.rdbuf();
    if (!find_server_choice(text.str(), server, choice, problem)) {
        *problem = path + ", " + *problem;
        return false;
    }
    return true;
}
