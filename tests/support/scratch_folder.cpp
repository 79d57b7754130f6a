#include "scratch_folder.h"

#include "pipe_name.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace test_support {

namespace {

// A socket address holds about a hundred bytes; the longest pipe names the
// tests use need about fifty of them after the folder.
constexpr std::size_t LONGEST_PARENT = 40;
constexpr std::size_t LONGEST_TAG = 24;

std::atomic<unsigned> pipe_count{0};

std::string parent_folder()
{
    const char* outer = std::getenv("TMPDIR");
    if (outer == nullptr || *outer == '\0' || std::string(outer).size() > LONGEST_PARENT)
        return "/tmp";
    return outer;
}

}  // namespace

scratch_folder::scratch_folder()
{
    std::string pattern = parent_folder() + "/tv-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = buffer.data();
    if (const char* outer = std::getenv("TMPDIR"))
        saved_tmpdir_ = outer;
    saved_directory_ = std::filesystem::current_path();
    ::setenv("TMPDIR", path_.c_str(), 1);
    std::filesystem::current_path(path_);
}

scratch_folder::~scratch_folder()
{
    std::error_code ignored;
    std::filesystem::current_path(saved_directory_, ignored);
    if (saved_tmpdir_)
        ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    std::filesystem::remove_all(path_, ignored);
}

std::string scratch_folder::socket(const std::string& pipe) const
{
    return socket_path(path_.string(), pipe);
}

std::string socket_path(const std::string& folder, const std::string& pipe)
{
    return pipe_socket_path_in(folder, pipe);
}

std::string unique_pipe_name(const std::string& tag)
{
    std::string text = tag;
    if (text.empty()) {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        text = test != nullptr ? test->name() : "test";
    }
    if (text.size() > LONGEST_TAG)
        text.resize(LONGEST_TAG);
    for (char& c : text) {
        if (c == '/')
            c = '_';
    }
    return "tv" + std::to_string(::getpid()) + "_" + std::to_string(pipe_count++) + "_" + text;
}

}  // namespace test_support
