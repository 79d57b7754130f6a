// A pipe on a Windows or Samba server: \\SERVER\PIPE\name is the pipe
// `name` on SERVER's IPC$ share, opened over SMB2/3. The handle is a
// bridged_pipe whose pump (smb_pump.h) moves the bytes.
#include "smb_pipe.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <new>

#include "bridged_pipe.h"
#include "errors.h"
#include "nettle_loader.h"
#include "pipe_backends.h"
#include "remote_terminal.h"
#include "smb_credentials.h"
#include "smb_handshake.h"
#include "smb_pump.h"
#include "terminal.h"

namespace {

constexpr std::chrono::milliseconds CONNECT_LIMIT{10000};
constexpr int PASSWORD_TRIES = 3;

std::string workstation_name()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    std::string text = name;
    return text.substr(0, text.find('.'));
}

// Logs in with the account's password, or one asked for on the terminal
// (a few times, as a mistyped one may be).
smb::step_result log_in_as(smb::link& with, const std::string& server, smb_account& account)
{
    smb::ntlm_identity identity;
    identity.user = account.user;
    identity.domain = account.domain;
    identity.workstation = workstation_name();
    int tries = account.has_password ? 1 : PASSWORD_TRIES;
    smb::step_result step;
    for (int attempt = 0; attempt < tries; ++attempt) {
        if (account.has_password) {
            identity.password = account.password;
        } else if (!ask_on_terminal(printable(account.user + "@" + server) + "'s password: ", false,
                                    &identity.password)) {
            if (controlling_terminal() < 0)
                return {ERROR_ACCESS_DENIED, "No terminal to ask for the password of " + printable(account.user) +
                                                 " on " + server + ": name a credentials file for it in " +
                                                 servers_file_path() + "."};
            return {ERROR_ACCESS_DENIED, "No password was given for " + printable(account.user) + " on " + server +
                                             "."};
        }
        step = smb::log_in(with, server, identity);
        wipe(&identity.password);
        if (step.result != ERROR_ACCESS_DENIED)
            break;
    }
    return step;
}

USHORT give_up(smb::link& with, const smb::step_result& step)
{
    if (!step.notice.empty())
        remote_notice(step.notice);
    if (with.fd >= 0)
        ::close(with.fd);
    with.fd = -1;
    return step.result;
}

}  // namespace

USHORT open_smb_pipe(const std::string& server, std::string_view name, const server_choice& choice, int connected_fd,
                     handle_object** object)
{
    auto with = std::make_unique<smb::link>();
    with->fd = connected_fd;
    if (!nettle_load())
        return give_up(*with, {ERROR_BAD_NETPATH, "SMB pipes need nettle (Debian package libnettle8), which could "
                                                  "not be loaded: " + printable(nettle_load_failure())});
    smb_account account;
    std::string problem;
    if (!choice.credentials.empty() &&
        !read_credentials_file(credentials_path(choice.credentials), &account, &problem))
        return give_up(*with, {ERROR_ACCESS_DENIED, problem});
    if (!choice.user.empty())
        account.user = choice.user;
    if (!choice.domain.empty())
        account.domain = choice.domain;
    if (account.user.empty())
        account.user = login_name();

    if (with->fd < 0) {
        std::string why;
        with->fd = smb::connect_to_server(server, choice.port, CONNECT_LIMIT, &why);
        if (with->fd < 0)
            return give_up(*with, {ERROR_BAD_NETPATH, "Cannot reach " + server + " on port " +
                                                          std::to_string(choice.port) + ": " + why + "."});
    }
    smb::step_result step = smb::negotiate(*with, server);
    if (step.result == NO_ERROR)
        step = log_in_as(*with, server, account);
    wipe(&account.password);
    if (step.result == NO_ERROR)
        step = smb::connect_ipc(*with, server);
    smb::file_id id{};
    if (step.result == NO_ERROR)
        step = smb::create_pipe(*with, std::string(name), &id);
    if (step.result != NO_ERROR)
        return give_up(*with, step);

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return give_up(*with, {result_of_errno(errno), {}});
    auto* pipe = new (std::nothrow) bridged_pipe(ends[0]);
    int socket_fd = with->fd;
    if (pipe == nullptr || !smb::start_pump(pipe->pump(), std::move(with), id, ends[1])) {
        delete pipe;
        ::close(ends[0]);
        ::close(ends[1]);
        ::close(socket_fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = pipe;
    return NO_ERROR;
}
