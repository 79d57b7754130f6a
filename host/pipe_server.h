// The host's end of a local pipe: listens at the pipe's socket path and hands
// out one host_session per client, with at most `instances` at a time. The
// listen queue never holds more clients than there are free instances, and
// while all of them are busy the listening socket stays bound but is shut
// down for reading, so a further client's connect is refused, as a busy
// named pipe refuses. A client is either served or refused, never
// connected and then dropped.
//
// Served through Samba, the socket is the one smbd hands the pipe to (see
// host/samba_handshake.h), and each connection is answered with the
// handshake before it is handed out; the instance limit refuses smbd's
// connect as it does a local client's, and smbd tells its client that the
// host refused.
#pragma once

#include "host/host_session.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvik_host {

class pipe_server {
public:
    // Listens for the pipe `name` (the part after \PIPE\). A stale socket
    // file of that name is removed first; a live one (a host that accepts,
    // or one that is listed as listening while it refuses as busy), or a
    // file that is not a socket, makes it throw std::system_error, as does
    // any socket error.
    explicit pipe_server(const std::string& name, int instances = 1);
    // The same through Samba: listens at samba_socket_path(samba_folder,
    // name), `samba_folder` being smbd's ncalrpc dir; a missing np/ in it
    // throws std::system_error. A name smbd would never hand over throws
    // std::invalid_argument.
    pipe_server(const std::string& name, int instances, const std::string& samba_folder);
    ~pipe_server();  // stops, and removes the socket file if it is still ours
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    const std::string& path() const;
    bool through_samba() const;
    int instances() const;
    int busy() const;  // connections handed out and not closed yet

    // The next client, or nothing when none came within `timeout` or the
    // server was stopped. Waits for a free instance first when all are busy.
    // One thread at a time may accept.
    std::optional<host_session> accept(std::chrono::milliseconds timeout);

    // Where the server says why it dropped a connection before handing it
    // out (a faulty handshake); none by default. Set it before accepting.
    void set_notice(std::function<void(const std::string&)> notice);

    // Stops listening and removes the socket file; any thread may call it
    // (an accept waiting elsewhere returns nothing). Open sessions stay.
    void stop();

private:
    struct state;
    std::shared_ptr<state> state_;

    void listen_at(const std::string& path);
};

}  // namespace tarvik_host
