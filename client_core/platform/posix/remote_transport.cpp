// Which way a remote pipe goes: the user's servers file may name SMB or SSH
// for the server; without a line for it, SMB when the server answers on its
// SMB port within a short bound, else SSH.
#include <unistd.h>

#include <chrono>
#include <string>

#include "held_writes.h"
#include "pipe_backends.h"
#include "remote_session.h"
#include "remote_terminal.h"
#include "smb/servers_file.h"
#include "smb/smb_pipe.h"
#include "smb/smb_socket.h"

namespace {

// How long a server gets to answer on its SMB port before SSH is tried.
constexpr std::chrono::milliseconds PROBE_LIMIT{1000};

}  // namespace

USHORT open_remote_pipe(std::string_view server, std::string_view name, handle_object** object)
{
    // The server's name reaches a resolver, ssh's configuration and perhaps
    // a proxy command: only what a host name may hold gets that far.
    if (!is_plausible_host_name(server))
        return ERROR_BAD_NETPATH;
    flush_before_wait();  // the banner comes before any question or notice
    server_choice choice;
    std::string problem;
    if (!read_server_choice(server, &choice, &problem)) {
        remote_notice(problem + ".");
        return ERROR_BAD_NETPATH;
    }
    std::string host(server);
    switch (choice.how) {
    case server_choice::transport::ssh:
        return open_ssh_pipe(server, name, object);
    case server_choice::transport::smb:
        return open_smb_pipe(host, name, choice, -1, object);
    case server_choice::transport::unnamed:
        break;
    }
    std::string why;
    int fd = smb::connect_to_server(host, choice.port, PROBE_LIMIT, &why);
    if (fd >= 0)
        return open_smb_pipe(host, name, choice, fd, object);
    return open_ssh_pipe(server, name, object);
}
