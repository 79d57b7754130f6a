// The real binaries under a pseudo-terminal, many runs at a time: each run
// has a pipe name and a working folder of its own under the test's base
// folder, which is TMPDIR for the host and the client alike.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_session.h"
#include "host/transcript.h"
#include "host/unique_fd.h"
#include "program_run.h"
#include "scratch_folder.h"
#include "wait_limit.h"

namespace reliability {

using test_support::wait_limit;

struct program {
    const char* name;
    const char* binary;
};
inline const program TARVIK{"tarvik", TARVIK_BINARY};
inline const program TARVIK2{"tarvik2", TARVIK2_BINARY};

class binary_runs : public testing::Test {
protected:
    // A fresh working folder under the base folder; its name is returned.
    std::string make_run_folder(const std::string& name) const;

    // Starts the program in `folder` (a name from make_run_folder) on the
    // local pipe `pipe`, its standard output a pipe or the terminal. Safe to
    // call from several threads.
    std::unique_ptr<test_support::program_run> start(const program& p, const std::string& pipe,
                                                     const std::string& folder, bool output_on_terminal = false) const;

    std::string path_of(const std::string& folder, const std::string& file) const;
    std::string read_file(const std::string& folder, const std::string& file) const;
    void write_file(const std::string& folder, const std::string& file, const std::string& bytes) const;
    std::vector<std::string> entries(const std::string& folder) const;  // sorted; "" is the base folder

    test_support::scratch_folder base_;
};

// A host at the socket level, for what the reference host does not do
// (read nothing at all, ask who the client is): listens at `path`; an empty
// descriptor when it cannot.
tarvik_host::unique_fd listen_at(const std::string& path);
// The next client, or an empty descriptor when none came within `limit`.
tarvik_host::unique_fd accept_within(int listener, std::chrono::milliseconds limit);

// Runs `work(i)` for i from 0 to count - 1 on `threads` threads.
void run_in_parallel(unsigned count, unsigned threads, const std::function<void(unsigned)>& work);

// The program's text up to and including "Pipe Connected!\r\n".
std::string connected_text(const program& p);

}  // namespace reliability
