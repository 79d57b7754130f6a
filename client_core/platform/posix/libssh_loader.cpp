#include "libssh_loader.h"

#include <dlfcn.h>

#include <mutex>

libssh_functions libssh;

namespace {

std::once_flag load_once;
bool loaded = false;
std::string failure;

std::string last_loader_error(const char* otherwise)
{
    const char* text = ::dlerror();
    return text != nullptr ? text : otherwise;
}

// The library stays loaded for the rest of the process once every function
// was found: sessions and the pump's thread use it until the process ends.
void load(const char* library)
{
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        failure = last_loader_error(library);
        return;
    }
    libssh_functions found;
    bool complete = true;
#define LIBSSH_FIND(name)                                                               \
    if (complete) {                                                                     \
        found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, #name));    \
        if (found.name == nullptr) {                                                    \
            failure = last_loader_error(#name " is missing");                           \
            complete = false;                                                           \
        }                                                                               \
    }
    LIBSSH_FUNCTIONS(LIBSSH_FIND)
#undef LIBSSH_FIND
    if (!complete) {
        ::dlclose(handle);
        return;
    }
    libssh = found;
    loaded = true;
}

}  // namespace

bool libssh_load(const char* library)
{
    std::call_once(load_once, load, library);
    return loaded;
}

const std::string& libssh_load_failure()
{
    return failure;
}
