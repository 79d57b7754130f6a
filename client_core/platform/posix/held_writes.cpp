#include "held_writes.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstring>

#include "small_lock.h"

namespace {

// Room for the largest frame and the control bytes around it.
constexpr std::size_t HOLD_SIZE = 4096;

// The held bytes. One pipe at a time holds some: a write to another pipe
// sends them first. Every send of held bytes happens under hold_lock.
small_lock hold_lock;
joined_pipe* hold_pipe = nullptr;
unsigned char hold_bytes[HOLD_SIZE];
std::size_t hold_count = 0;
unsigned pipes_with_failure = 0;

// The helpers below run with hold_lock held.

void note_pending()
{
    attention_set(ATTENTION_PIPE_WRITES, hold_count != 0 || pipes_with_failure != 0);
}

void note_failure(joined_pipe* pipe, USHORT result)
{
    if (pipe->unreported_failure == NO_ERROR)
        ++pipes_with_failure;
    pipe->unreported_failure = result;
    note_pending();
}

USHORT take_failure(joined_pipe* pipe)
{
    USHORT result = pipe->unreported_failure;
    if (result != NO_ERROR) {
        pipe->unreported_failure = NO_ERROR;
        --pipes_with_failure;
        note_pending();
    }
    return result;
}

// Sends the held bytes, then more (of the holding pipe), and empties the hold.
USHORT send_held_then(const unsigned char* more, std::size_t count, std::size_t* more_sent)
{
    USHORT result = hold_pipe->send_both(hold_bytes, hold_count, more, count, more_sent);
    hold_count = 0;
    hold_pipe = nullptr;
    note_pending();
    return result;
}

// Sends the held bytes for a call that cannot report a failure: the next
// read or write of their pipe will.
void send_held_for_later()
{
    if (hold_pipe == nullptr)
        return;
    joined_pipe* pipe = hold_pipe;
    std::size_t unused = 0;
    USHORT result = send_held_then(nullptr, 0, &unused);
    if (result != NO_ERROR)
        note_failure(pipe, result);
}

// A safety net for a thread that holds bytes and then makes no call for a
// while: a helper thread ticks while writes are being held and sends what
// stayed held through a whole tick. It starts with the first hold and, once
// nothing was held for a while, sleeps until the next hold wakes it. At a
// normal exit it is stopped and joined.
class hold_watch {
public:
    ~hold_watch() { stop(); }

    // A hold begins. Under hold_lock.
    void note_hold_begun()
    {
        ++holds_begun_;
        if (!asleep_)
            return;
        asleep_ = false;
        if (started_)
            wake_.notify_one();
        else
            start();
    }

private:
    static constexpr auto TICK = std::chrono::milliseconds(2);
    static constexpr unsigned QUIET_TICKS = 50;
    static constexpr std::size_t STACK_SIZE = 64 * 1024;

    void start()
    {
        // The helper takes no signal: those stay with the program's threads.
        pthread_attr_t attributes;
        ::pthread_attr_init(&attributes);
        ::pthread_attr_setstacksize(&attributes, STACK_SIZE);
        sigset_t every_signal;
        sigset_t before;
        ::sigfillset(&every_signal);
        ::pthread_sigmask(SIG_SETMASK, &every_signal, &before);
        started_ = ::pthread_create(&thread_, &attributes, run, this) == 0;
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ::pthread_attr_destroy(&attributes);
        if (!started_)
            asleep_ = true;  // tried again with the next hold
    }

    void stop()
    {
        hold_lock.lock();
        bool started = started_;
        stopping_ = true;
        asleep_ = false;  // a hold begun from now on starts nothing
        wake_.notify_one();
        hold_lock.unlock();
        if (started)
            ::pthread_join(thread_, nullptr);
    }

    static void* run(void* self)
    {
        static_cast<hold_watch*>(self)->watch();
        return nullptr;
    }

    void watch()
    {
        unsigned long seen = 0;
        unsigned quiet = 0;
        hold_lock.lock();
        while (!stopping_) {
            if (asleep_) {
                wake_.wait(hold_lock, [this] { return !asleep_ || stopping_; });
                quiet = 0;
                seen = holds_begun_;
            } else {
                wake_.wait_for(hold_lock, TICK);
            }
            bool held = hold_count != 0;
            if (held && holds_begun_ == seen)
                send_held_for_later();
            seen = holds_begun_;
            quiet = held ? 0 : quiet + 1;
            if (quiet == QUIET_TICKS)
                asleep_ = true;
        }
        hold_lock.unlock();
    }

    // Under hold_lock.
    std::condition_variable_any wake_;
    pthread_t thread_{};
    bool started_ = false;
    bool asleep_ = true;
    bool stopping_ = false;
    unsigned long holds_begun_ = 0;
};

hold_watch watch;

}  // namespace

USHORT joined_write(joined_pipe* pipe, bool may_hold, const unsigned char* bytes, std::size_t count,
                    std::size_t* sent)
{
    *sent = 0;
    hold_lock.lock();
    USHORT result = take_failure(pipe);
    if (result == NO_ERROR) {
        if (hold_pipe != pipe)
            send_held_for_later();
        if (may_hold && count <= HOLD_SIZE - hold_count) {
            if (hold_count == 0)
                watch.note_hold_begun();
            std::memcpy(hold_bytes + hold_count, bytes, count);
            hold_count += count;
            hold_pipe = pipe;
            note_pending();
            *sent = count;
        } else if (hold_pipe == pipe) {
            result = send_held_then(bytes, count, sent);
        } else {
            result = pipe->send_both(nullptr, 0, bytes, count, sent);
        }
    }
    hold_lock.unlock();
    return result;
}

void send_held_pipe_writes()
{
    if (!pipe_writes_pending())
        return;
    hold_lock.lock();
    send_held_for_later();
    hold_lock.unlock();
}

USHORT send_held_before_read(handle_object* object)
{
    joined_pipe* pipe = object->joined();
    hold_lock.lock();
    USHORT result = NO_ERROR;
    if (pipe != nullptr && hold_pipe == pipe) {
        std::size_t unused = 0;
        result = send_held_then(nullptr, 0, &unused);
    } else {
        send_held_for_later();
    }
    if (result == NO_ERROR && pipe != nullptr)
        result = take_failure(pipe);
    hold_lock.unlock();
    return result;
}

void send_held_at_close(joined_pipe* pipe)
{
    // The pipe is going, so a failure has nobody to be told to.
    hold_lock.lock();
    if (hold_pipe == pipe) {
        std::size_t unused = 0;
        send_held_then(nullptr, 0, &unused);
    }
    take_failure(pipe);
    hold_lock.unlock();
}

void send_held_from_signal()
{
    // The handler ends the process, so the lock is never given back.
    if (pipe_writes_pending() && hold_lock.try_lock() && hold_pipe != nullptr) {
        hold_pipe->send_at_once(hold_bytes, hold_count);
    }
}
