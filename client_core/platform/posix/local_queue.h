// The bytes a remote pipe's pump holds for the handle's end of its
// socketpair (remote_pump.cpp, smb/smb_pump.cpp): sent without waiting as
// far as the socket takes them. A reader slower than the server may never
// let the queue empty, so the part already sent is let go once it passes
// the queue's limit; the queue then holds no more than twice that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class local_queue {
public:
    // `limit` is what the pump holds at most before it stops taking from
    // the server.
    explicit local_queue(std::size_t limit) : limit_(limit) {}

    // Bytes waiting to be sent.
    std::size_t held() const { return bytes_.size() - sent_; }
    // True while the pump may take more from the server.
    bool has_room() const { return held() < limit_; }

    void add(const std::uint8_t* data, std::size_t count);

    // Sends what the socket takes now; false when its reader has gone.
    bool send_to(int fd);

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t sent_ = 0;
    std::size_t limit_;
};
