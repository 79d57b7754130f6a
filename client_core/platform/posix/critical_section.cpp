#include "critical_section.h"

#include <condition_variable>
#include <mutex>

#include "console_buffer.h"
#include "handle_table.h"
#include "held_writes.h"

constinit thread_local unsigned critical_section_depth_here = 0;

namespace {

std::mutex section_lock;
std::condition_variable section_released;
unsigned holder_depth = 0;  // under section_lock

void wait_for_writes_of(handle_object* object)
{
    object->wait_for_writes();
}

}  // namespace

void critical_section_wait()
{
    if (critical_section_depth_here != 0)
        return;
    console_release();
    std::unique_lock<std::mutex> hold(section_lock);
    section_released.wait(hold, [] { return holder_depth == 0; });
}

USHORT critical_section_enter()
{
    bool first_hold = false;
    console_release();
    {
        std::unique_lock<std::mutex> hold(section_lock);
        if (critical_section_depth_here == 0)
            section_released.wait(hold, [] { return holder_depth == 0; });
        first_hold = holder_depth == 0;
        ++holder_depth;
        ++critical_section_depth_here;
        attention_set(ATTENTION_SECTION_CLOSED, true);
    }
    if (first_hold)
        for_each_handle(wait_for_writes_of);
    return NO_ERROR;
}

USHORT critical_section_exit()
{
    std::lock_guard<std::mutex> hold(section_lock);
    if (critical_section_depth_here == 0)
        return ERROR_INVALID_PARAMETER;  // not held by this thread
    if (holder_depth == 1)
        send_held_pipe_writes();  // before any other thread may write
    --critical_section_depth_here;
    if (--holder_depth == 0) {
        attention_set(ATTENTION_SECTION_CLOSED, false);
        section_released.notify_all();
    }
    return NO_ERROR;
}
