// A file the host receives, written as it arrives under a new name beside
// its target and put in the target's place only when it is complete: the
// target is never left half-written, and an earlier file of that name stays
// as it was unless the new one replaces it whole.
#pragma once

#include "host/unique_fd.h"

#include <string>
#include <string_view>

namespace tarvik_host {

class stored_file {
public:
    stored_file() = default;
    ~stored_file();  // removes the new file unless it was committed
    stored_file(const stored_file&) = delete;
    stored_file& operator=(const stored_file&) = delete;

    // Makes the new file beside `target`; false when it cannot be made.
    bool open(const std::string& target);
    // False when the bytes could not all be written.
    bool write(std::string_view bytes);
    // Puts the file on disk and renames it over the target, with the
    // target's permissions when there was one; false when that fails.
    bool commit();

    // Why the last call failed (the system's text).
    const std::string& error() const { return error_; }

private:
    bool fail();

    std::string target_;
    std::string partial_;  // the new file's name, empty once gone
    unique_fd file_;
    std::string error_;
};

// Removes the new files of every stored_file not yet committed nor gone,
// for a host that is ending at once (on a signal). Safe to call from any
// thread.
void remove_unfinished_files();

}  // namespace tarvik_host
