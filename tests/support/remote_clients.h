// What the tests of pipes on other machines, over SSH and over SMB, do
// alike with the real clients: start one in a folder of the test's, check
// how it connects and how it ends, and the parts of a session that do not
// depend on the way to the server.
#pragma once

#include "program_run.h"
#include "shown_texts.h"

#include "host/host_session.h"
#include "host/pipe_server.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace test_support {

struct client_program {
    const char* binary;
    std::string banner;
    std::string connected() const { return banner + PIPE_CONNECTED; }
};

// Starts the client on `argument`. HOME is `folder`/home; `folder`/work is
// its working folder and its TMPDIR, a folder with no sockets, so that only
// the remote pipe can answer; PATH holds the system's folders.
// `environment` adds to these or overrides them.
std::unique_ptr<program_run> start_remote_client(const client_program& which, const std::string& folder,
                                                 const std::string& argument,
                                                 const std::map<std::string, std::string>& environment = {});

// The client ends with status 0 and leaves the terminal as it found it.
void expect_clean_end(program_run& client);
// The client shows that it is connected; a fatal failure when it does not.
void expect_connected(program_run& client, const client_program& which);

// tarvik2, started by `start` on a pipe that `pipe` serves: the host writes
// 4 MiB while keys are typed, one after each part of it; every key arrives,
// in order, and the stream is shown whole.
void expect_keys_during_a_long_stream(tarvik_host::pipe_server& pipe, const client_program& tarvik2,
                                      const std::function<std::unique_ptr<program_run>()>& start);

// Ends a connection in the middle of a session.
using connection_cut = std::function<void(tarvik_host::host_session&, program_run&)>;
// `client` on a pipe that `pipe` serves: once the host has it, `cut` ends
// the connection; the client shows `shown` after connecting, then
// "Broken Pipe!", and ends cleanly.
void expect_broken_pipe_after_a_cut(tarvik_host::pipe_server& pipe, program_run& client, const client_program& which,
                                    const connection_cut& cut, const std::string& shown);

// tarvik2 on a pipe that `pipe` serves: Ctrl-C ends it cleanly, and the
// host reads the end of its stream.
void expect_ctrl_c_ends_the_session(tarvik_host::pipe_server& pipe, program_run& client,
                                    const client_program& tarvik2);

}  // namespace test_support
