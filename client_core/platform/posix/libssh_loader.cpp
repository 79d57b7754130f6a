#include "libssh_loader.h"

#include <mutex>

#include "library_loader.h"

libssh_functions libssh;

namespace {

std::once_flag load_once;
bool loaded = false;
std::string failure;

// The library stays loaded for the rest of the process once every function
// was found: sessions and the pump's thread use it until the process ends.
void load(const char* library)
{
    const library_function functions[] = {
#define LIBSSH_SLOT(name) LIBRARY_SLOT(libssh, name, #name),
        LIBSSH_FUNCTIONS(LIBSSH_SLOT)
#undef LIBSSH_SLOT
    };
    loaded = load_library_functions(library, functions, sizeof functions / sizeof functions[0], &failure);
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
