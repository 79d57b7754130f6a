#include "local_queue.h"

#include <sys/socket.h>

#include <cerrno>

void local_queue::add(const std::uint8_t* data, std::size_t count)
{
    bytes_.insert(bytes_.end(), data, data + count);
}

bool local_queue::send_to(int fd)
{
    bool reader_there = true;
    while (sent_ < bytes_.size()) {
        ssize_t sent = ::send(fd, bytes_.data() + sent_, bytes_.size() - sent_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            reader_there = errno == EAGAIN || errno == EWOULDBLOCK;
            break;
        }
        sent_ += static_cast<std::size_t>(sent);
    }
    if (sent_ == bytes_.size()) {
        bytes_.clear();
        sent_ = 0;
    } else if (sent_ >= limit_) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(sent_));
        sent_ = 0;
    }
    return reader_there;
}
