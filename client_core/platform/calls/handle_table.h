// The table behind the 16-bit handles. Slots 0 and 1 hold standard input and
// the console for the life of the process; the others hold opened objects.
// Look-ups are lock-free; adding and removing take the table lock.
#pragma once

#include <atomic>
#include <cstddef>

#include "handle_object.h"

constexpr std::size_t HANDLE_TABLE_SIZE = 1024;

extern std::atomic<handle_object*> handle_table[HANDLE_TABLE_SIZE];

inline handle_object* find_handle(HFILE handle)
{
    return handle < HANDLE_TABLE_SIZE ? handle_table[handle].load(std::memory_order_acquire) : nullptr;
}

// Puts the object in the lowest free slot; ERROR_TOO_MANY_OPEN_FILES when
// every slot is taken (the object is then the caller's still).
USHORT add_handle(handle_object* object, HFILE* handle);

// Takes the object out of its slot and returns it; null for an unknown
// handle and for the standard handles.
handle_object* remove_handle(HFILE handle);

// Keeps a closed object's memory until the process ends: a thread may have
// looked it up before it was removed, and look-ups take no lock. A closed
// object holds no descriptor, so what stays is a few bytes per close.
void retire_handle(handle_object* object);

// Calls action for each object in the table, under the table lock.
void for_each_handle(void (*action)(handle_object* object));
