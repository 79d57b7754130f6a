#include "library_loader.h"

#include <dlfcn.h>

#include <vector>

namespace {

std::string last_loader_error(const char* otherwise)
{
    const char* text = ::dlerror();
    return text != nullptr ? text : otherwise;
}

}  // namespace

bool load_library_functions(const char* library, const library_function* functions, std::size_t count,
                            std::string* failure)
{
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        *failure = last_loader_error(library);
        return false;
    }
    std::vector<void*> found(count, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
        found[i] = ::dlsym(handle, functions[i].symbol);
        if (found[i] == nullptr) {
            *failure = last_loader_error((std::string(functions[i].symbol) + " is missing").c_str());
            ::dlclose(handle);
            return false;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
        *functions[i].slot = found[i];
    return true;
}
