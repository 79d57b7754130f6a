// The bridge between a remote pipe's SSH channel and the layer. The pipe's
// handle owns one end of a socketpair and reads and writes it like a local
// pipe, from any number of threads; a thread of the layer's own moves the
// bytes between the other end and the channel, since a libssh session may
// be used by one thread only.
#pragma once

#include <libssh/libssh.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class remote_pump {
public:
    remote_pump() = default;
    ~remote_pump();  // joins
    remote_pump(const remote_pump&) = delete;
    remote_pump& operator=(const remote_pump&) = delete;

    // Takes the session, its open channel and `bridge_fd`, and moves bytes
    // until either side ends: the channel reaching its end (or the
    // connection being lost) closes bridge_fd, so the handle reads the end
    // of the stream; the handle's end closing ends the channel. Everything
    // taken is released when the thread ends. False when no thread could be
    // started (the caller keeps what it passed).
    bool start(ssh_session session, ssh_channel channel, int bridge_fd);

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
