#include "nettle_loader.h"

#include <mutex>

#include "library_loader.h"

nettle_functions nettle;

namespace {

std::once_flag load_once;
bool loaded = false;
std::string failure;

// The members carry nettle's short names, which its headers turn into the
// symbols' long ones; the second step makes the text of the long one.
#define NETTLE_SYMBOL_TEXT(symbol) #symbol
#define NETTLE_SYMBOL(name) NETTLE_SYMBOL_TEXT(name)

void load(const char* library)
{
    const library_function functions[] = {
#define NETTLE_SLOT(name) LIBRARY_SLOT(nettle, name, NETTLE_SYMBOL(name)),
        NETTLE_FUNCTIONS(NETTLE_SLOT)
#undef NETTLE_SLOT
    };
    loaded = load_library_functions(library, functions, sizeof functions / sizeof functions[0], &failure);
}

}  // namespace

bool nettle_load(const char* library)
{
    std::call_once(load_once, load, library);
    return loaded;
}

const std::string& nettle_load_failure()
{
    return failure;
}
