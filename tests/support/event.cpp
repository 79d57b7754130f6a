#include "event.h"

namespace test_support {

void event::set()
{
    std::lock_guard guard(lock_);
    set_ = true;
    changed_.notify_all();
}

void event::clear()
{
    std::lock_guard guard(lock_);
    set_ = false;
}

bool event::wait(std::chrono::milliseconds timeout)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, timeout, [this] { return set_; });
}

}  // namespace test_support
