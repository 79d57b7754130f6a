// A fresh folder for one test, made the process's TMPDIR and its working
// folder while it lives: the pipe sockets of parallel tests never meet, and
// whatever a test or a program it starts writes by a relative name lands in
// it. At the end TMPDIR and the working folder are put back as they were
// and the folder goes with its contents.
//
// It is made under TMPDIR, or under /tmp when TMPDIR is unset, empty or so
// long that a socket address inside would leave no room for a pipe's name.
// Folders may nest; each puts back what it found.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A file or folder inside it.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // Where a local pipe of this name has its socket while the folder is TMPDIR.
    std::string socket(const std::string& pipe) const;

private:
    std::filesystem::path path_;
    std::optional<std::string> saved_tmpdir_;
    std::filesystem::path saved_directory_;
};

// The socket file of a local pipe whose sockets live in `folder`.
std::string socket_path(const std::string& folder, const std::string& pipe);

// A pipe name that no other process and no other call gives, for pipes that
// live outside a scratch folder or many to a test: "tv", the process id, a
// count, and the tag (the running test's name when none is given), cut
// short so that a socket address holds it.
std::string unique_pipe_name(const std::string& tag = "");

}  // namespace test_support
