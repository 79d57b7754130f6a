#include "handle_table.h"

#include <mutex>

#include "standard_handles.h"

constinit std::atomic<handle_object*> handle_table[HANDLE_TABLE_SIZE] = {&standard_input, &standard_output};

namespace {

constexpr HFILE FIRST_OPENED_HANDLE = 2;

std::mutex table_lock;
handle_object* retired_objects = nullptr;  // a list through next_retired, under table_lock

}  // namespace

USHORT add_handle(handle_object* object, HFILE* handle)
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (std::size_t slot = FIRST_OPENED_HANDLE; slot < HANDLE_TABLE_SIZE; ++slot) {
        if (handle_table[slot].load(std::memory_order_relaxed) == nullptr) {
            handle_table[slot].store(object, std::memory_order_release);
            *handle = static_cast<HFILE>(slot);
            return NO_ERROR;
        }
    }
    return ERROR_TOO_MANY_OPEN_FILES;
}

handle_object* remove_handle(HFILE handle)
{
    if (handle < FIRST_OPENED_HANDLE || handle >= HANDLE_TABLE_SIZE)
        return nullptr;
    std::lock_guard<std::mutex> hold(table_lock);
    return handle_table[handle].exchange(nullptr, std::memory_order_acq_rel);
}

void retire_handle(handle_object* object)
{
    std::lock_guard<std::mutex> hold(table_lock);
    object->next_retired = retired_objects;
    retired_objects = object;
}

void for_each_handle(void (*action)(handle_object* object))
{
    std::lock_guard<std::mutex> hold(table_lock);
    for (auto& slot : handle_table) {
        if (handle_object* object = slot.load(std::memory_order_acquire))
            action(object);
    }
}
