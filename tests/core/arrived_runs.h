// The cases both relays share for runs of host bytes that have already
// arrived: what goes to the console in which writes, and what each pipe
// read asks for.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "arrived_bytes.h"
#include "scripted_platform.h"

struct run_case {
    const char* what;
    std::vector<scripted::pipe_item> items;
    unsigned failing_peeks;
    std::vector<std::string> writes;  // after "Pipe Connected!", the end included
    std::vector<USHORT> read_counts;  // what each pipe read asked for
};

// The console writes after "Pipe Connected!" and its line end.
inline std::vector<std::string> host_writes(const scripted::record& rec)
{
    const std::vector<std::string>& writes = rec.stdout_writes;
    auto connected = std::find(writes.begin(), writes.end(), "Pipe Connected!");
    return connected == writes.end() ? writes : std::vector<std::string>(connected + 2, writes.end());
}

// `after_leadin_a`: the writes the relay makes for 0xFF 0x41.
inline std::vector<run_case> arrived_run_cases(const std::vector<std::string>& after_leadin_a)
{
    using namespace scripted;
    const std::string many(HOST_RUN_SIZE + 10, 'x');
    std::vector<std::string> split = {"ab", "\033[2J", "cd"};
    split.insert(split.end(), after_leadin_a.begin(), after_leadin_a.end());
    split.insert(split.end(), {"ef", "Broken Pipe!", "\r\n"});
    return {
        {"arrived together: runs split at a form feed and at a leadin", byte_items("ab\x0c" "cd\xff" "Aef"), 0, split,
         {2, 1, 2, 1, 1, 2, 1}},
        {"one at a time: each byte is written before the next read", arriving({"a", "b", "\x0c"}), 0,
         {"a", "b", "\033[2J", "Broken Pipe!", "\r\n"}, {1, 1, 1, 1}},
        {"a run at the end of what has arrived; the next byte is waited for", arriving({"abc", "def"}), 0,
         {"abc", "d", "ef", "Broken Pipe!", "\r\n"}, {3, 1, 2, 1}},
        {"a run fills the buffer", byte_items(many), 0,
         {many.substr(0, HOST_RUN_SIZE), "x", std::string(9, 'x'), "Broken Pipe!", "\r\n"}, {HOST_RUN_SIZE, 1, 9, 1}},
        {"a failing peek leaves the one-byte reads", byte_items("ab\x0c"), 100,
         {"a", "b", "\033[2J", "Broken Pipe!", "\r\n"}, {1, 1, 1, 1}},
    };
}
