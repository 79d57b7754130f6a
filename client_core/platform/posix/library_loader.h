// Loading a shared library at run time and finding a table of its functions:
// what the libssh and nettle loaders share. A library is loaded only when a
// program first needs it, so that a client of local pipes maps none of them.
#pragma once

#include <cstddef>
#include <string>

// One function to find: its symbol's name and the slot its address goes to.
struct library_function {
    const char* symbol;
    void** slot;
};

// Loads `library` and finds every function of `functions` in it. True when
// all were found: the library then stays loaded for the rest of the process.
// Otherwise nothing of it stays loaded, the slots are left as they were, and
// `failure` says why in the dynamic loader's words.
bool load_library_functions(const char* library, const library_function* functions, std::size_t count,
                            std::string* failure);

// Fills a table of typed pointers through load_library_functions, given a
// list macro X(name) of its members and the symbol each stands for.
#define LIBRARY_SLOT(table, member, symbol) library_function{symbol, reinterpret_cast<void**>(&(table).member)}
