#include "find_either.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FIND_EITHER_AVX2 1
#endif

namespace {

// Small enough to stay in the first cache level for the second look.
constexpr std::size_t WINDOW = 4096;

std::size_t offset_in(const unsigned char* window, const void* found, std::size_t otherwise)
{
    return found != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - window) : otherwise;
}

#ifdef FIND_EITHER_AVX2
constexpr std::size_t BLOCK = 128;

// One look at each byte: a block of 128 at a time, compared with both values
// 32 bytes a step; the block with a hit is then read byte by byte.
[[gnu::target("avx2")]] std::size_t find_in_blocks(const unsigned char* bytes, std::size_t count, unsigned char one,
                                                   unsigned char other)
{
    const __m256i ones = _mm256_set1_epi8(static_cast<char>(one));
    const __m256i others = _mm256_set1_epi8(static_cast<char>(other));
    std::size_t at = 0;
    for (; count - at >= BLOCK; at += BLOCK) {
        __m256i hits = _mm256_setzero_si256();
        for (std::size_t step = 0; step < BLOCK; step += 32) {
            __m256i part = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at + step));
            hits = _mm256_or_si256(hits, _mm256_or_si256(_mm256_cmpeq_epi8(part, ones), _mm256_cmpeq_epi8(part, others)));
        }
        if (_mm256_testz_si256(hits, hits) == 0)
            break;
    }
    for (; at < count; ++at)
        if (bytes[at] == one || bytes[at] == other)
            return at;
    return count;
}
#endif

}  // namespace

std::size_t find_either(const unsigned char* bytes, std::size_t count, unsigned char one, unsigned char other)
{
#ifdef FIND_EITHER_AVX2
    // A tenth of the relay's time at full speed is this look: where the
    // processor has AVX2 it takes one pass instead of two.
    static const bool blocks = __builtin_cpu_supports("avx2") != 0;
    if (blocks)
        return find_in_blocks(bytes, count, one, other);
#endif
    return find_either_portable(bytes, count, one, other);
}

// Two memchr over each window, the second only before what the first found.
std::size_t find_either_portable(const unsigned char* bytes, std::size_t count, unsigned char one,
                                 unsigned char other)
{
    for (std::size_t at = 0; at < count; at += WINDOW) {
        const unsigned char* window = bytes + at;
        std::size_t size = count - at < WINDOW ? count - at : WINDOW;
        std::size_t before = offset_in(window, std::memchr(window, one, size), size);
        std::size_t first = offset_in(window, std::memchr(window, other, before), before);
        if (first != size)
            return at + first;
    }
    return count;
}
