// The floor of relaying one byte per call: how long the least that such a
// loop must do takes for N bytes, in memory, with no system call and no
// socket. Per byte: find the open object, take its next buffered byte
// through the cursor it keeps, test the byte for the two values the relay
// acts on, append it to the console buffer and count it there. Both cursors
// live in memory, as they must for a buffer that other calls, threads and a
// signal handler also see; the slow paths are real calls the compiler cannot
// see into. No gate, no lock, no other check: whatever a platform layer
// adds, the relay of host output cannot be faster than this.
//
// Usage: tarvik-bench-floor BYTES   (prints the seconds)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t BUFFER_SIZE = 64 * 1024;

struct buffered_object {
    const unsigned char* next;
    const unsigned char* end;
};

alignas(64) unsigned char read_buffer[BUFFER_SIZE];
alignas(64) unsigned char console_buffer[BUFFER_SIZE];
std::atomic<buffered_object*> handles[4];
alignas(64) std::atomic<std::size_t> console_used{0};
std::size_t refills = 0;
std::size_t flushes = 0;
std::size_t specials = 0;

// Stand-ins of the slow paths, out of line like the real ones.
[[gnu::noinline]] void refill(buffered_object* object)
{
    ++refills;
    object->next = read_buffer;
    object->end = read_buffer + BUFFER_SIZE;
}

// Looks at what it writes out, so that no append can be left out.
[[gnu::noinline]] void flush()
{
    flushes += console_buffer[flushes % BUFFER_SIZE];
    console_used.store(0, std::memory_order_relaxed);
}

[[gnu::noinline]] void special(unsigned char byte)
{
    specials += byte;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: tarvik-bench-floor BYTES\n");
        return 2;
    }
    const std::size_t total = std::strtoull(argv[1], nullptr, 10);
    // Ordinary text: no byte the relay acts on.
    for (std::size_t i = 0; i < BUFFER_SIZE; ++i)
        read_buffer[i] = static_cast<unsigned char>('a' + i % 26);
    buffered_object pipe{read_buffer, read_buffer};
    handles[3].store(&pipe);

    auto start = std::chrono::steady_clock::now();
    for (std::size_t done = 0; done < total; ++done) {
        buffered_object* object = handles[3].load(std::memory_order_acquire);
        if (object->next == object->end) [[unlikely]]
            refill(object);
        unsigned char byte = *object->next;
        object->next = object->next + 1;
        if (byte == 0xFF || byte == 12) [[unlikely]] {
            special(byte);
            continue;
        }
        std::size_t used = console_used.load(std::memory_order_relaxed);
        if (used == BUFFER_SIZE) [[unlikely]] {
            flush();
            used = 0;
        }
        console_buffer[used] = byte;
        console_used.store(used + 1, std::memory_order_release);
    }
    flush();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.6f\n", took.count());
    // Keeps the work observable.
    return refills + flushes + specials == 0 && total != 0 ? 1 : 0;
}
