// Whole files, read and written in one call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The file's bytes, or nothing when there is no file to read.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);
// Makes the file hold exactly `bytes`, runnable by its owner and group on
// request; throws when it cannot be written.
void write_file(const std::filesystem::path& path, const std::string& bytes, bool executable = false);

}  // namespace test_support
