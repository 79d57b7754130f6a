// What the tests under wine expect of each program: its texts, and the
// few rules in which the two differ.
#pragma once

#include "program_run.h"

#include <cstddef>
#include <string>
#include <vector>

namespace wine_tests {

struct windows_program {
    const char* exe;
    const char* name;  // for the names of parameterised tests
    std::string banner;
    std::string syntax;
    // The name under which a received file is stored when `name` exists:
    // tarvik puts '$' in its last component, tarvik2 in its first character.
    std::string renamed(const std::string& name) const;
    bool renames_last_component;
};

const windows_program& tarvik_exe();
const windows_program& tarvik2_exe();

inline const std::string PIPE_CONNECTED = "Pipe Connected!\r\n";
inline const std::string BROKEN_PIPE = "Broken Pipe!\r\n";

// Bytes of every value, in an order that repeats only after 64 KiB.
std::string file_bytes(std::size_t size);

// What a transfer of `size` bytes shows: "Receiving" with the stored name
// and the running totals, or the totals of a send.
std::string receive_progress(const std::string& stored_as, std::size_t size);
std::string send_progress(std::size_t size);

// A key, as the bytes a terminal sends for it.
struct typed_key {
    const char* what;
    std::string bytes;
};

// Types the keys one at a time, a little apart, as a user does: wine's
// console decodes what it reads from the terminal key by key.
void type_keys(test_support::program_run& client, const std::vector<typed_key>& keys);

}  // namespace wine_tests
