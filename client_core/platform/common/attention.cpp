#include "attention.h"

// A line of its own: every call of every thread reads it, and the bytes that
// the relay writes for each byte must not share it.
alignas(64) std::atomic<unsigned> platform_attention{0};
