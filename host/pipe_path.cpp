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

}  // namespace tarvik_host
