#include "pump_thread.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>
#include <utility>

pump_thread::~pump_thread()
{
    join();
}

bool pump_thread::start(std::function<void()> loop)
{
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    try {
        thread_ = std::thread([this, loop = std::move(loop)] {
            loop();
            note_ended();
        });
    } catch (const std::system_error&) {
        started = false;
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void pump_thread::join()
{
    if (thread_.joinable())
        thread_.join();
}

bool pump_thread::wait_for_end(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [this] { return ended_; });
}

void pump_thread::finish_within(std::chrono::milliseconds limit)
{
    if (!thread_.joinable())
        return;
    if (wait_for_end(limit))
        thread_.join();
    else
        thread_.detach();
}

void pump_thread::note_ended()
{
    std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    changed_.notify_all();
}
