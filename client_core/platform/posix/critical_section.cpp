#include "critical_section.h"

#include <condition_variable>
#include <mutex>

#include "handle_table.h"

std::atomic<bool> critical_section_closed{false};

namespace {

std::mutex section_lock;
std::condition_variable section_released;
unsigned holder_depth = 0;  // under section_lock

thread_local unsigned own_depth = 0;  // holds of the calling thread

void wait_for_writes_of(handle_object* object)
{
    object->wait_for_writes();
}

}  // namespace

void critical_section_wait()
{
    if (own_depth != 0)
        return;
    std::unique_lock<std::mutex> hold(section_lock);
    section_released.wait(hold, [] { return holder_depth == 0; });
}

bool critical_section_held_by_other()
{
    return critical_section_closed.load(std::memory_order_relaxed) && own_depth == 0;
}

USHORT critical_section_enter()
{
    bool first_hold = false;
    {
        std::unique_lock<std::mutex> hold(section_lock);
        if (own_depth == 0)
            section_released.wait(hold, [] { return holder_depth == 0; });
        first_hold = holder_depth == 0;
        ++holder_depth;
        ++own_depth;
        critical_section_closed.store(true, std::memory_order_relaxed);
    }
    if (first_hold)
        for_each_handle(wait_for_writes_of);
    return NO_ERROR;
}

USHORT critical_section_exit()
{
    std::lock_guard<std::mutex> hold(section_lock);
    if (own_depth == 0)
        return ERROR_INVALID_PARAMETER;  // not held by this thread
    --own_depth;
    if (--holder_depth == 0) {
        critical_section_closed.store(false, std::memory_order_relaxed);
        section_released.notify_all();
    }
    return NO_ERROR;
}
