#include "critical_section.h"

#include <condition_variable>
#include <mutex>

#include "console_buffer.h"

constinit thread_local unsigned critical_section_depth_here = 0;

namespace {

std::mutex section_lock;
std::condition_variable section_released;
unsigned holder_depth = 0;  // under section_lock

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
        critical_section_closed();
    return NO_ERROR;
}

USHORT critical_section_exit()
{
    std::lock_guard<std::mutex> hold(section_lock);
    if (critical_section_depth_here == 0)
        return ERROR_INVALID_PARAMETER;  // not held by this thread
    if (holder_depth == 1)
        critical_section_opening();  // before any other thread may write
    --critical_section_depth_here;
    if (--holder_depth == 0) {
        attention_set(ATTENTION_SECTION_CLOSED, false);
        section_released.notify_all();
    }
    return NO_ERROR;
}
