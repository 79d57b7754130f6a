// A pipe's handle driven through the platform calls in this process as the
// tests of pipes on other machines, over SSH and over SMB, drive it: the
// host behind it is the reference host, served by a pipe_server of the
// test's.
#pragma once

#include "host/pipe_server.h"

#include "platform/os2_calls.h"

#include <cstddef>
#include <string>

namespace test_support {

// Writes all of `bytes` in pieces of up to `piece` bytes; the first result
// that is not 0.
USHORT write_all(HFILE pipe, const std::string& bytes, std::size_t piece);

// Opens `argument` and streams both ways at once: the host writes 2 MiB and
// reads 1 MiB, which a thread here writes, while this one reads, the first
// 100000 bytes one at a time, as the relay reads them; with `peeks`, then
// what a peek shows, read off exactly, as the relays take a run, up to a
// million; then in large pieces. What the host ends with reads as 109, and
// so does a write too large to be held for later.
void expect_two_way_stream(tarvik_host::pipe_server& server, const std::string& argument, bool peeks);

// A child opens `argument`, writes 150000 bytes and calls DosExit at once:
// every byte reaches the host, then the end of the stream, and the child
// ends with DosExit's status.
void expect_writes_before_dosexit_to_arrive(tarvik_host::pipe_server& server, const std::string& argument);

}  // namespace test_support
