// Two runs of bytes that leave as one, first and then second, by a write
// that may take only some of them (console_output.cpp, pipe_socket.cpp).
#pragma once

#include <sys/uio.h>

#include <cstddef>

struct byte_parts {
    const unsigned char* first;
    std::size_t first_count;
    const unsigned char* second;
    std::size_t second_count;

    bool empty() const { return first_count + second_count == 0; }

    // Both parts for writev or sendmsg.
    void fill(iovec (&parts)[2]) const
    {
        parts[0] = {const_cast<unsigned char*>(first), first_count};
        parts[1] = {const_cast<unsigned char*>(second), second_count};
    }

    // `count` bytes went: taken off the first part, then the second.
    // Returns how many of them were the second's.
    std::size_t take(std::size_t count)
    {
        std::size_t of_first = count < first_count ? count : first_count;
        first += of_first;
        first_count -= of_first;
        count -= of_first;
        second += count;
        second_count -= count;
        return count;
    }
};
