#include "pipe_name.h"

#include <unistd.h>

#include <climits>

bool is_local_server(std::string_view server)
{
    if (server == "." || same_ignoring_case(server, "localhost"))
        return true;
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0)
        return false;
    return same_ignoring_case(server, host);
}
