#include "host/pipe_path.h"

#include "pipe_name.h"

namespace tarvik_host {

std::string pipe_socket_path(std::string_view name)
{
    return local_pipe_socket_path(name);
}

std::string pipe_name_from_argument(std::string_view argument)
{
    pipe_name parsed;
    if (!parse_pipe_name(argument, &parsed))
        return argument.size() >= 2 && (argument[0] == '\\' || argument[0] == '/') &&
                       (argument[1] == '\\' || argument[1] == '/')
                   ? std::string()
                   : std::string(argument);
    if (!is_local_server(parsed.server))
        return {};
    return std::string(parsed.name);
}

std::string samba_socket_path(std::string_view folder, std::string_view name)
{
    std::string path(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += "np/";
    for (char c : name)
        path += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return path;
}

const char* samba_name_problem(std::string_view name)
{
    if (name.empty())
        return "an empty name";
    if (name.find('/') != std::string_view::npos)
        return "a name with '/', which smbd refuses";
    if (name.find("..") != std::string_view::npos)
        return "a name with \"..\", which smbd refuses";
    for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80)
            return "a name with letters outside ASCII, which smbd lowers by tables of its own";
    }
    return nullptr;
}

}  // namespace tarvik_host
