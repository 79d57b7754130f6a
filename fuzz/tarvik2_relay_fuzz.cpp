// The host's stream into the two-thread client's pipe thread: shown bytes,
// dropped commands, both transfers, and the end of the pipe.
#include <cstdint>

#include "fuzz_pipe.h"
#include "tarvik2/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_pipe_input(data, size);
    scripted::put_file("SRC.TXT", "source file");
    relay_running = 1;
    try {
        inpipe_thread(reinterpret_cast<void*>(static_cast<std::uintptr_t>(scripted::PIPE_HANDLE)));
    } catch (const scripted::process_exit&) {
        // the thread ended the process: the normal end of every run
    }
    return 0;
}
