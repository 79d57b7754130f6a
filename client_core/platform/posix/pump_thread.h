// The thread of a remote pipe's pump, which moves the bytes between the
// handle's socketpair and the server (remote_pump.cpp over SSH,
// smb/smb_pump.cpp over SMB), and the ways its end is waited for: at a
// close for as long as it takes, at the end of the process for a bounded
// time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class pump_thread {
public:
    pump_thread() = default;
    ~pump_thread();  // joins
    pump_thread(const pump_thread&) = delete;
    pump_thread& operator=(const pump_thread&) = delete;

    // Runs `loop` on a thread of its own that takes no signal: the ending
    // signals go to the program's own threads, whose handlers restore the
    // terminal. False when no thread could be started.
    bool start(std::function<void()> loop);

    // Waits until the thread has ended; the handle's end must be closed
    // first.
    void join();

    // Waits at most `limit` for the thread to finish; true when it has.
    bool wait_for_end(std::chrono::milliseconds limit);

    // At the end of the process: joins the thread if it finishes within
    // `limit`, and otherwise lets it go (the process is ending with it).
    void finish_within(std::chrono::milliseconds limit);

private:
    void note_ended();

    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false;
};
