// A pipe on another machine, reached over SSH: \\SERVER\PIPE\name is the
// Unix-domain socket /tmp/CoreFxPipe_<name> on SERVER, opened as a
// direct-streamlocal channel. The handle is a bridged_pipe whose pump
// (remote_pump.h) moves the bytes.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>

#include "bridged_pipe.h"
#include "errors.h"
#include "held_writes.h"
#include "libssh_loader.h"
#include "pipe_backends.h"
#include "remote_pump.h"
#include "remote_session.h"
#include "socket_listing.h"

namespace {

constexpr const char* SERVER_SOCKET_LISTING = "/proc/net/unix";
constexpr std::size_t LISTING_LIMIT = 16 * 1024 * 1024;

// The server's list of Unix sockets; false when it cannot be read (not
// Linux, or too large to be a list of sockets).
bool read_server_listing(sftp_session sftp, std::string* listing)
{
    sftp_file file = libssh.sftp_open(sftp, SERVER_SOCKET_LISTING, O_RDONLY, 0);
    if (file == nullptr)
        return false;
    char piece[32 * 1024];
    ssize_t got = 0;
    while ((got = libssh.sftp_read(file, piece, sizeof piece)) > 0 && listing->size() < LISTING_LIMIT)
        listing->append(piece, static_cast<std::size_t>(got));
    libssh.sftp_close(file);
    return got == 0;
}

// A socket file at path that the server's list shows no live listener for
// is one a host left behind; one that is not a socket is no pipe either.
// Where either cannot be told, it is taken for a live one.
bool live_listener_on_server(sftp_session sftp, sftp_attributes found, const std::string& path)
{
    if ((found->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0 && (found->permissions & S_IFMT) != S_IFSOCK)
        return false;
    std::string listing;
    if (!read_server_listing(sftp, &listing))
        return true;
    return listing_has_listener(listing, path, nullptr);
}

// OpenSSH refuses a streamlocal channel with the same answer whether the
// socket is missing or refuses the connection, so a refusal is told apart
// over SFTP, as a local pipe's is: a socket with a live listener refused
// (231); a missing path, or one where no host listens, is 2. Without SFTP
// the pipe counts as missing.
USHORT result_of_refused_channel(ssh_session session, const std::string& path)
{
    sftp_session sftp = libssh.sftp_new(session);
    if (sftp == nullptr)
        return ERROR_FILE_NOT_FOUND;
    USHORT result = ERROR_FILE_NOT_FOUND;
    if (libssh.sftp_init(sftp) == SSH_OK) {
        if (sftp_attributes found = libssh.sftp_lstat(sftp, path.c_str())) {
            if (live_listener_on_server(sftp, found, path))
                result = ERROR_PIPE_BUSY;
            libssh.sftp_attributes_free(found);
        } else if (libssh.sftp_get_error(sftp) == SSH_FX_PERMISSION_DENIED) {
            result = ERROR_ACCESS_DENIED;
        }
    }
    libssh.sftp_free(sftp);
    return result;
}

USHORT open_channel(ssh_session session, const std::string& path, ssh_channel* channel_out)
{
    ssh_channel channel = libssh.ssh_channel_new(session);
    if (channel == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (libssh.ssh_channel_open_forward_unix(channel, path.c_str(), "127.0.0.1", 0) == SSH_OK) {
        *channel_out = channel;
        return NO_ERROR;
    }
    bool refused = libssh.ssh_get_error_code(session) == SSH_REQUEST_DENIED && libssh.ssh_is_connected(session) != 0;
    libssh.ssh_channel_free(channel);
    if (!refused)
        return ERROR_BAD_NETPATH;
    return result_of_refused_channel(session, path);
}

}  // namespace

USHORT open_ssh_pipe(std::string_view server, std::string_view name, handle_object** object)
{
    // The server's name reaches ssh's configuration and perhaps a proxy
    // command: only what a host name may hold gets that far.
    if (!is_plausible_host_name(server))
        return ERROR_BAD_NETPATH;
    std::string path = remote_pipe_socket_path(name);
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        return ERROR_FILENAME_EXCED_RANGE;
    flush_before_wait();  // the banner comes before any question or notice

    ssh_session session = nullptr;
    USHORT result = open_ssh_session(std::string(server), &session);
    if (result != NO_ERROR)
        return result;
    ssh_channel channel = nullptr;
    result = open_channel(session, path, &channel);
    if (result != NO_ERROR) {
        close_ssh_session(session);
        return result;
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        result = result_of_errno(errno);
        libssh.ssh_channel_free(channel);
        close_ssh_session(session);
        return result;
    }
    auto* pipe = new (std::nothrow) bridged_pipe(ends[0]);
    if (pipe == nullptr || !start_remote_pump(pipe->pump(), session, channel, ends[1])) {
        delete pipe;
        ::close(ends[0]);
        ::close(ends[1]);
        libssh.ssh_channel_free(channel);
        close_ssh_session(session);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = pipe;
    return NO_ERROR;
}
