// The file names a host gives a client, tried by a table: the tests of the
// names the clients take, on Linux and under wine, drive the host and check
// the client's answers with these. A test sets the names, runs run() in its
// host's script, and checks the refusals once the client has ended. (The
// refusal's text is test_support::refusal, the listing of the files
// test_support::files_below.)
#pragma once

#include "host/host_session.h"
#include "host/pull_file.h"
#include "host/push_file.h"

#include <string>
#include <vector>

namespace program_tests {

// The host's one send of `data` as `name`, and its one request for `name`.
tarvik_host::transfer_report push_named(tarvik_host::host_session& host, const std::string& name,
                                        const std::string& data);
tarvik_host::pull_report pull_named(tarvik_host::host_session& host, const std::string& name);

struct refused_names {
    std::vector<std::string> pulled;  // the host asks the client for these files
    std::vector<std::string> pushed;  // and sends these, each with push_data
    std::string push_data = "from the host";
    std::vector<tarvik_host::pull_report> pulls;
    std::vector<tarvik_host::transfer_report> pushes;

    // In the host's script: every pull, then every push.
    void run(tarvik_host::host_session& host);
    // Each was refused: cancelled by the client, with nothing sent, and the
    // refusal in `output`.
    void expect_refused(const std::string& output) const;
};

}  // namespace program_tests
