// A fresh folder under $TMPDIR (or /tmp) for one test, made the process's
// TMPDIR while the test runs, so that pipe sockets of parallel tests never
// meet. Removed with its contents at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace host_test {

class temp_folder {
public:
    temp_folder()
    {
        const char* outer = std::getenv("TMPDIR");
        if (outer && *outer)
            saved_ = outer;
        std::string pattern = std::string(saved_ ? saved_->c_str() : "/tmp") + "/tvhost-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
        ::setenv("TMPDIR", path_.c_str(), 1);
    }
    ~temp_folder()
    {
        if (saved_)
            ::setenv("TMPDIR", saved_->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string socket(const std::string& name) const { return (path_ / ("CoreFxPipe_" + name)).string(); }

private:
    std::optional<std::string> saved_;
    std::filesystem::path path_;
};

}  // namespace host_test
