// _beginthread over POSIX threads.
#include <limits.h>
#include <pthread.h>

#include <atomic>
#include <new>

#include "critical_section.h"
#include "platform/os2_calls.h"

namespace {

constexpr std::size_t THREAD_STACK_SIZE = 512 * 1024;
constexpr unsigned LARGEST_THREAD_ID = 0x7FFF;

std::atomic<unsigned> last_thread_id{0};

struct thread_start {
    void (*routine)(void*);
    void* argument;
};

void* run_thread(void* start_record)
{
    thread_start start = *static_cast<thread_start*>(start_record);
    delete static_cast<thread_start*>(start_record);
    start.routine(start.argument);
    return nullptr;
}

// Small positive ids, 1 up to LARGEST_THREAD_ID and round again.
int next_thread_id()
{
    unsigned id = last_thread_id.fetch_add(1, std::memory_order_relaxed) % LARGEST_THREAD_ID;
    return static_cast<int>(id + 1);
}

}  // namespace

// The caller's stack area and size are not used: a few KiB are too small
// for this C library's calls, so each thread gets THREAD_STACK_SIZE instead.
int _beginthread(void (*start)(void*), void* /*stack*/, unsigned /*stack_size*/, void* argument)
{
    call_gate gate;
    auto* record = new (std::nothrow) thread_start{start, argument};
    if (record == nullptr)
        return -1;
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        delete record;
        return -1;
    }
    const auto smallest = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t stack_size = THREAD_STACK_SIZE < smallest ? smallest : THREAD_STACK_SIZE;
    pthread_t thread;
    bool started = ::pthread_attr_setstacksize(&attributes, stack_size) == 0 &&
                   ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                   ::pthread_create(&thread, &attributes, run_thread, record) == 0;
    ::pthread_attr_destroy(&attributes);
    if (!started) {
        delete record;
        return -1;
    }
    return next_thread_id();
}
