// The host's stream into send_file, with a small source file to send. The
// stream arrives in pieces that end with an answer, as a host answers.
#include <string>

#include "fuzz_pipe.h"
#include "transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_pipe_answers(data, size);
    static const std::string source(600, 's');
    scripted::put_file("SRC.TXT", source);
    scripted::put_file("E", "");
    send_file(scripted::PIPE_HANDLE);
    return 0;
}
