// Whole files, read and written in one call; the files below a folder.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The file's bytes, or nothing when there is no file to read.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);
// Makes the file hold exactly `bytes`, runnable by its owner and group on
// request; throws when it cannot be written.
void write_file(const std::filesystem::path& path, const std::string& bytes, bool executable = false);

// Every regular file below `top`, by its name relative to `top`, sorted;
// without those that `passed_over` takes.
std::vector<std::string> files_below(const std::filesystem::path& top,
                                     const std::function<bool(const std::string&)>& passed_over = {});

// `path` with backslashes for its slashes, as a DOS name.
std::string backslashed(std::string path);

}  // namespace test_support
