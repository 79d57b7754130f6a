#include "host/stored_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace tarvik_host {

namespace {

std::atomic<unsigned> file_counter{0};

// The new files of this process that are not finished yet.
std::mutex unfinished_lock;
std::vector<std::string>& unfinished()
{
    static std::vector<std::string> names;
    return names;
}

void forget(const std::string& name)
{
    std::lock_guard guard(unfinished_lock);
    auto& names = unfinished();
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
}

}  // namespace

void remove_unfinished_files()
{
    std::lock_guard guard(unfinished_lock);
    for (const auto& name : unfinished())
        ::unlink(name.c_str());
    unfinished().clear();
}

stored_file::~stored_file()
{
    file_.reset();
    if (!partial_.empty()) {
        ::unlink(partial_.c_str());
        forget(partial_);
    }
}

bool stored_file::fail()
{
    error_ = std::strerror(errno);
    return false;
}

bool stored_file::open(const std::string& target)
{
    target_ = target;
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        errno = EISDIR;
        return fail();
    }
    // A hidden name of its own in the same folder, so that the rename is
    // one step on one file system.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = folder + "." + base + ".part-" + std::to_string(::getpid()) + "-" +
                           std::to_string(file_counter++);
        std::unique_lock guard(unfinished_lock);
        file_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (file_) {
            partial_ = name;
            unfinished().push_back(name);
            return true;
        }
        guard.unlock();
        if (errno != EEXIST)
            return fail();
    }
    return fail();
}

bool stored_file::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail();
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool stored_file::commit()
{
    struct stat earlier;
    if (::stat(target_.c_str(), &earlier) == 0 && S_ISREG(earlier.st_mode))
        ::fchmod(file_.get(), earlier.st_mode & 07777);
    if (::fsync(file_.get()) != 0 || ::close(file_.release()) != 0)
        return fail();
    if (::rename(partial_.c_str(), target_.c_str()) != 0)
        return fail();
    forget(partial_);
    partial_.clear();
    return true;
}

}  // namespace tarvik_host
