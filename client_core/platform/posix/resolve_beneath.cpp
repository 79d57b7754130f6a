#include "resolve_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "platform/confined_names.h"

namespace {

constexpr int LINK_HOPS_MAX = 40;  // as the kernel's own limit
constexpr int RACE_RETRIES = 16;   // openat2's EAGAIN: a rename raced a ".."

enum class resolver { unknown, kernel, walk };

std::mutex folder_lock;
int folder_fd = -1;  // guarded by folder_lock
int folder_error = 0;
unsigned confinements = 0;  // guarded by folder_lock
std::atomic<bool> confined{false};
std::atomic<resolver> chosen{resolver::unknown};

// The folder for one call: a descriptor of its own, so that a pipe opened
// meanwhile cannot close it under the call.
class folder_in_use {
public:
    folder_in_use()
    {
        if (!confined.load(std::memory_order_acquire)) {
            fd_ = AT_FDCWD;
            return;
        }
        std::lock_guard<std::mutex> hold(folder_lock);
        if (folder_fd < 0) {
            error_ = folder_error;
            return;
        }
        fd_ = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0)
            error_ = errno;
    }
    ~folder_in_use()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    folder_in_use(const folder_in_use&) = delete;
    folder_in_use& operator=(const folder_in_use&) = delete;

    int fd() const { return fd_; }
    int error() const { return error_; }  // 0 when fd() can be used

private:
    int fd_ = -1;
    int error_ = 0;
};

#ifdef SYS_openat2
int kernel_open(int folder, const char* path, int flags, mode_t mode)
{
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, folder, path, &how, sizeof how));
}
#else
int kernel_open(int, const char*, int, mode_t)
{
    errno = ENOSYS;
    return -1;
}
#endif

// Whether openat2 serves here; asked once after each confinement. A kernel
// before 5.6 says ENOSYS, a seccomp filter (containers) often EPERM.
resolver resolver_for(int folder)
{
    resolver known = chosen.load(std::memory_order_acquire);
    if (known != resolver::unknown)
        return known;
    int fd = kernel_open(folder, ".", O_PATH | O_CLOEXEC, 0);
    resolver found = resolver::kernel;
    if (fd >= 0)
        ::close(fd);
    else if (errno == ENOSYS || errno == EPERM || errno == EINVAL || errno == E2BIG)
        found = resolver::walk;
    chosen.store(found, std::memory_order_release);
    return found;
}

// The folders the walk is in, innermost last; the first is the folder the
// names are confined to, which the walk does not own.
class folder_stack {
public:
    explicit folder_stack(int base) : base_(base) {}
    ~folder_stack()
    {
        for (int fd : entered_)
            ::close(fd);
    }
    folder_stack(const folder_stack&) = delete;
    folder_stack& operator=(const folder_stack&) = delete;

    int top() const { return entered_.empty() ? base_ : entered_.back(); }
    bool at_base() const { return entered_.empty(); }
    void enter(int fd) { entered_.push_back(fd); }
    void leave()
    {
        ::close(entered_.back());
        entered_.pop_back();
    }

private:
    int base_;
    std::vector<int> entered_;
};

// Puts the components of path in front of those pending (which are taken
// from the back). "." and empty components go, but a path that ends in a
// slash or in "." ends in ".": it names the folder itself.
void push_components(const std::string& path, std::vector<std::string>* pending)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        bool final = end == std::string::npos;
        if (!part.empty() && part != ".")
            parts.push_back(part);
        else if (final)
            parts.push_back(".");
        if (final)
            break;
        start = end + 1;
    }
    for (auto part = parts.rbegin(); part != parts.rend(); ++part)
        pending->push_back(*part);
}

// A symbolic link's text, read through a descriptor of the link itself.
bool read_link(int link, std::string* target)
{
    char text[4096];
    ssize_t length = ::readlinkat(link, "", text, sizeof text);
    if (length < 0)
        return false;
    if (static_cast<std::size_t>(length) == sizeof text) {
        errno = ENAMETOOLONG;
        return false;
    }
    target->assign(text, static_cast<std::size_t>(length));
    return true;
}

enum class step { entered, opened, link, failed };

// Looks up one component in folder. A link gives its text in target; a
// folder on the way is entered; the last component is opened with flags.
step look_up(folder_stack* folders, const std::string& name, bool last, int flags, mode_t mode, int* fd,
             std::string* target)
{
    int folder = folders->top();
    int found = ::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (found < 0) {
        if (errno != ENOENT || !last || (flags & O_CREAT) == 0)
            return step::failed;
    } else {
        struct stat facts {};
        if (::fstat(found, &facts) != 0) {
            int error = errno;
            ::close(found);
            errno = error;
            return step::failed;
        }
        if (S_ISLNK(facts.st_mode) && last && (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            ::close(found);
            errno = EEXIST;  // an exclusive create never follows a link
            return step::failed;
        }
        if (S_ISLNK(facts.st_mode)) {
            bool read = read_link(found, target);
            int error = errno;
            ::close(found);
            errno = error;
            return read ? step::link : step::failed;
        }
        if (!last || (flags & O_PATH) != 0) {
            if ((!last || (flags & O_DIRECTORY) != 0) && !S_ISDIR(facts.st_mode)) {
                ::close(found);
                errno = ENOTDIR;
                return step::failed;
            }
            if (!last) {
                folders->enter(found);
                return step::entered;
            }
            *fd = found;
            return step::opened;
        }
        ::close(found);
    }
    // O_NOFOLLOW: a link put there since the look-up is not followed (ELOOP,
    // and the walk looks again); O_EXCL already never follows one.
    *fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return *fd >= 0 ? step::opened : step::failed;
}

int walk_open(int folder, const char* path, int flags, mode_t mode)
{
    if (path[0] == '\0') {
        errno = ENOENT;
        return -1;
    }
    if (path[0] == '/') {
        errno = EXDEV;
        return -1;
    }
    folder_stack folders(folder);
    std::vector<std::string> pending;
    push_components(path, &pending);
    int hops = 0;
    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        bool last = pending.empty();
        if (name == "..") {
            if (folders.at_base()) {
                errno = EXDEV;
                return -1;
            }
            folders.leave();
            if (last)
                pending.push_back(".");  // the folder reached is what is opened
            continue;
        }
        if (name == "." && !last)
            continue;
        int fd = -1;
        std::string target;
        step result = look_up(&folders, name, last, flags, mode, &fd, &target);
        if (result == step::opened)
            return fd;
        if (result == step::entered)
            continue;
        bool changed = result == step::failed && errno == ELOOP && last;  // became a link meanwhile
        if (result == step::failed && !changed)
            return -1;
        if (++hops > LINK_HOPS_MAX) {
            errno = ELOOP;
            return -1;
        }
        if (changed) {
            pending.push_back(name);
            continue;
        }
        if (target.empty()) {
            errno = ENOENT;
            return -1;
        }
        if (target[0] == '/') {
            errno = EXDEV;
            return -1;
        }
        push_components(target, &pending);
    }
    errno = ENOENT;  // not reached: a last component is always opened
    return -1;
}

int open_in(int folder, const char* path, int flags, mode_t mode)
{
    if (resolver_for(folder) == resolver::walk)
        return walk_open(folder, path, flags, mode);
    int fd = -1;
    for (int tries = 0; tries < RACE_RETRIES; ++tries) {
        fd = kernel_open(folder, path, flags | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EAGAIN)
            break;
    }
    return fd;
}

// The part of path before its last component, or "" for a name alone.
std::string folder_part(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return "";
    std::size_t slash = path.rfind('/', end);
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

}  // namespace

std::string path_of_dos_name(const char* name)
{
    std::string path = name;
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

void confine_names_to_current_folder()
{
    int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    std::lock_guard<std::mutex> hold(folder_lock);
    if (folder_fd >= 0)
        ::close(folder_fd);
    folder_fd = fd;
    folder_error = error;
    ++confinements;
    chosen.store(resolver::unknown, std::memory_order_release);
    confined.store(true, std::memory_order_release);
}

void release_names()
{
    std::lock_guard<std::mutex> hold(folder_lock);
    if (confinements == 0 || --confinements != 0)
        return;
    confined.store(false, std::memory_order_release);
    ::close(folder_fd);
    folder_fd = -1;
    folder_error = 0;
}

bool names_confined()
{
    return confined.load(std::memory_order_acquire);
}

int open_beneath(const char* path, int flags, mode_t mode)
{
    folder_in_use folder;
    if (folder.error() != 0) {
        errno = folder.error();
        return -1;
    }
    int fd = open_in(folder.fd(), path, flags, mode);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    std::string parent = folder_part(path);
    if (parent.empty())
        return -1;
    int found = open_in(folder.fd(), parent.c_str(), O_PATH | O_DIRECTORY, 0);
    if (found >= 0) {
        ::close(found);
        errno = ENOENT;
    } else if (errno != EXDEV) {
        errno = ENOTDIR;  // a folder of the path is missing
    }
    return -1;
}

int unlink_beneath(const char* path)
{
    std::string whole = path;
    std::size_t slash = whole.rfind('/');
    std::string last = slash == std::string::npos ? whole : whole.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        int fd = open_beneath(path, O_PATH | O_DIRECTORY, 0);
        if (fd < 0)
            return -1;
        ::close(fd);
        errno = EISDIR;
        return -1;
    }
    std::string parent = slash == std::string::npos ? "." : whole.substr(0, slash + 1);
    int folder = open_beneath(parent.c_str(), O_PATH | O_DIRECTORY, 0);
    if (folder < 0) {
        if (errno == ENOENT)
            errno = ENOTDIR;  // the folder of the name is missing
        return -1;
    }
    int result = ::unlinkat(folder, last.c_str(), 0);
    int error = errno;
    ::close(folder);
    errno = error;
    return result;
}

bool name_stays_in_folder(const char* name)
{
    std::string path = path_of_dos_name(name);
    int fd = open_beneath(path.c_str(), O_PATH, 0);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
    return errno != EXDEV;
}
