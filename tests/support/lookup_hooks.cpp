#include "lookup_hooks.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

std::atomic<test_support::openat2_answer> answer{test_support::openat2_answer::kernel};
std::atomic<unsigned> passed{0};

std::mutex hook_lock;
std::string watched;  // guarded by hook_lock, as are the three below
unsigned wanted = 0;
unsigned seen = 0;
std::function<void()> action;

bool first_component_is(const char* path, const std::string& component)
{
    std::size_t length = component.size();
    return std::strncmp(path, component.c_str(), length) == 0 && (path[length] == '\0' || path[length] == '/');
}

void look_up(const char* path)
{
    std::function<void()> act;
    {
        std::lock_guard<std::mutex> hold(hook_lock);
        if (!action || path == nullptr || !first_component_is(path, watched) || ++seen != wanted)
            return;
        act = std::move(action);
        action = nullptr;
    }
    act();
}

}  // namespace

namespace test_support {

void answer_openat2(openat2_answer given)
{
    answer.store(given);
}

unsigned openat2_calls_passed()
{
    return passed.load();
}

void before_lookup(const std::string& component, unsigned nth, std::function<void()> act)
{
    std::lock_guard<std::mutex> hold(hook_lock);
    watched = component;
    wanted = nth;
    seen = 0;
    action = std::move(act);
}

void clear_lookup_hooks()
{
    answer.store(openat2_answer::kernel);
    passed.store(0);
    std::lock_guard<std::mutex> hold(hook_lock);
    action = nullptr;
    seen = 0;
}

}  // namespace test_support

// syscall's arguments are machine words: six are taken and passed on,
// whatever the call. (Declared noexcept as unistd.h declares it.)
extern "C" long syscall(long number, ...) noexcept
{
    using syscall_call = long (*)(long, ...);
    static auto real_syscall = reinterpret_cast<syscall_call>(::dlsym(RTLD_NEXT, "syscall"));
    va_list list;
    va_start(list, number);
    long word[6];
    for (long& w : word)
        w = va_arg(list, long);
    va_end(list);
    if (number == SYS_openat2) {
        test_support::openat2_answer given = answer.load();
        if (given != test_support::openat2_answer::kernel) {
            errno = given == test_support::openat2_answer::missing ? ENOSYS : EPERM;
            return -1;
        }
        ++passed;
        look_up(reinterpret_cast<const char*>(word[1]));
    }
    return real_syscall(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}

extern "C" int openat(int folder, const char* path, int flags, ...)
{
    using openat_call = int (*)(int, const char*, int, ...);
    static auto real_openat = reinterpret_cast<openat_call>(::dlsym(RTLD_NEXT, "openat"));
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list list;
        va_start(list, flags);
        mode = static_cast<mode_t>(va_arg(list, int));
        va_end(list);
    }
    look_up(path);
    return real_openat(folder, path, flags, mode);
}
