// _beginthread over the C runtime's own (win32::start_thread).
#include <atomic>
#include <new>

#include "critical_section.h"
#include "platform/os2_calls.h"
#include "system_calls.h"

namespace {

// The caller's stack area is far too small for this C library, so each
// thread gets a stack of its own.
constexpr unsigned THREAD_STACK_SIZE = 512 * 1024;
constexpr unsigned LARGEST_THREAD_ID = 0x7FFF;

std::atomic<unsigned> last_thread_id{0};

struct thread_start {
    void (*routine)(void*);
    void* argument;
};

void run_thread(void* start_record)
{
    thread_start start = *static_cast<thread_start*>(start_record);
    delete static_cast<thread_start*>(start_record);
    start.routine(start.argument);
}

}  // namespace

int _beginthread(void (*start)(void*), void*, unsigned, void* argument)
{
    call_gate gate;
    auto* record = new (std::nothrow) thread_start{start, argument};
    if (record == nullptr)
        return -1;
    if (!win32::start_thread(run_thread, record, THREAD_STACK_SIZE)) {
        delete record;
        return -1;
    }
    // Small positive ids, 1 up to LARGEST_THREAD_ID and round again.
    unsigned id = last_thread_id.fetch_add(1, std::memory_order_relaxed) % LARGEST_THREAD_ID;
    return static_cast<int>(id + 1);
}
