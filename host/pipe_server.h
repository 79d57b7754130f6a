// The host's end of a local pipe: listens at the pipe's socket path and hands
// out one host_session per client, with at most `instances` at a time. The
// listen queue never holds more clients than there are free instances, and
// while all of them are busy the listening socket stays bound but is shut
// down for reading, so a further client's connect is refused, as a busy
// named pipe refuses. A client is either served or refused, never
// connected and then dropped.
#pragma once

#include "host/host_session.h"

#include <chrono>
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
    ~pipe_server();  // stops, and removes the socket file if it is still ours
    pipe_server(const pipe_server&) = delete;
    pipe_server& operator=(const pipe_server&) = delete;

    const std::string& path() const;
    int instances() const;
    int busy() const;  // connections handed out and not closed yet

    // The next client, or nothing when none came within `timeout` or the
    // server was stopped. Waits for a free instance first when all are busy.
    // One thread at a time may accept.
    std::optional<host_session> accept(std::chrono::milliseconds timeout);

    // Stops listening and removes the socket file; any thread may call it
    // (an accept waiting elsewhere returns nothing). Open sessions stay.
    void stop();

private:
    struct state;
    std::shared_ptr<state> state_;
};

}  // namespace tarvik_host
