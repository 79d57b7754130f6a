// The servers that tests start as programs of their own (sshd, smbd,
// ssh-agent): started in a process group of their own with a log, waited
// for with a bound, ended; and the loopback ports they listen on.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// Starts `arguments` (the program by its path first) in a process group of
// its own. Its environment is a PATH of the system's folders with
// `environment` on top; standard input is `input` (-1: /dev/null), standard
// output and standard error are appended to `log`.
pid_t spawn_daemon(const std::vector<std::string>& arguments, const std::string& log = "/dev/null", int input = -1,
                   const std::map<std::string, std::string>& environment = {});

// The exit status, or -1 for a signal, an error, or a process still running
// after `timeout` (it is then killed and reaped).
int wait_for_exit(pid_t pid, std::chrono::milliseconds timeout);
// Whether the process has ended (it is reaped then).
bool has_ended(pid_t pid);
// SIGTERM, and SIGKILL when it has not ended within `grace`; reaped either
// way. Nothing for a pid of 0 or less.
void end_process(pid_t pid, std::chrono::milliseconds grace);

// A port of 127.0.0.1 that nothing is bound to at the moment; 0 when none
// could be had.
int free_loopback_port();
// A stream socket connected to 127.0.0.1:port, or -1 when nothing takes
// the connection.
int connect_to_loopback(int port);
// Whether something takes connections on 127.0.0.1:port.
bool accepts_connections(int port);

// How a server started on a port came up.
enum class listener_wait {
    listening,  // the process itself takes connections on the port
    ended,      // it ended first (it is reaped), perhaps as the port was taken meanwhile
    other,      // another process answers on the port, or the process did not within the time
};
// Waits until `pid` listens on 127.0.0.1:port, until it ends, or until
// `timeout` has passed.
listener_wait wait_for_listener(pid_t pid, int port, std::chrono::milliseconds timeout);

}  // namespace test_support
