// The host's stream into the single-task relay: shown bytes, key requests,
// both transfers, and the end of the pipe.
#include "fuzz_pipe.h"
#include "tarvik/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_pipe_input(data, size);
    scripted::put_file("SRC.TXT", "source file");
    // A key for every request the input can hold, plain and extended in turn.
    for (std::size_t i = 0; i + 1 < size; ++i) {
        if (data[i] == 0xFF && data[i + 1] == 0x01) {
            scripted::add_key(0, static_cast<UCHAR>(0x47 + i % 16), 0x40);
            scripted::add_key(static_cast<UCHAR>('a' + i % 26), 0x1E, 0x40);
        }
    }
    try {
        pipe_loop(scripted::PIPE_HANDLE);
    } catch (const scripted::process_exit&) {
        // the relay ended the process: the normal end of every run
    }
    return 0;
}
