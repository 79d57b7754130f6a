// The floor of a relay of host output: a bare loop that connects to the
// pipe's socket, reads it in 64 KiB chunks and writes each chunk to
// standard output with one write, until the stream ends. It looks at no
// byte, keeps no console and reads no keyboard: a client that shows every
// byte it is sent cannot take less time than this on the same socket.
//
// With --look it also looks at every byte of a chunk for the two that the
// relays act on (form feed and 0xFF), with the relays' own search
// (find_either.h), before it writes the chunk: the least that a relay
// which finds them has to do.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "find_either.h"
#include "wire.h"

namespace {

constexpr std::size_t CHUNK_SIZE = 64 * 1024;

alignas(64) unsigned char chunk[CHUNK_SIZE];
std::size_t found = 0;

bool write_all(const unsigned char* bytes, std::size_t count)
{
    while (count > 0) {
        ssize_t put = ::write(STDOUT_FILENO, bytes, count);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes += put;
        count -= static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    bool look = argc == 3 && std::string_view(argv[1]) == "--look";
    if (argc != 2 && !look) {
        std::fputs("Usage: tarvik-bench-copy [--look] PIPENAME   (\\\\.\\PIPE\\NAME or //./pipe/NAME)\n", stderr);
        return 2;
    }
    int connection = bench::connect_to_pipe(argv[argc - 1]);
    if (connection < 0) {
        std::perror("tarvik-bench-copy: connect");
        return 1;
    }
    for (;;) {
        ssize_t got = ::recv(connection, chunk, sizeof chunk, 0);
        if (got == 0)
            return found == SIZE_MAX ? 3 : 0;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::perror("tarvik-bench-copy: recv");
            return 1;
        }
        auto count = static_cast<std::size_t>(got);
        // What the search finds is counted, so that it cannot be left out.
        if (look)
            found += find_either(chunk, count, 0xFF, 0x0C) != count;
        if (!write_all(chunk, count)) {
            std::perror("tarvik-bench-copy: write");
            return 1;
        }
    }
}
