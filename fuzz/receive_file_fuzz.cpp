// The host's stream into receive_file, with a file of the name the host
// may pick already present.
#include "fuzz_pipe.h"
#include "transfer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_pipe_input(data, size);
    scripted::put_file("REPORT.TXT", "present");
    scripted::put_file("D:\\DATA\\REPORT.TXT", "present");
    receive_rename_rule = size % 2 == 0 ? rename_rule::last_component : rename_rule::first_character;
    receive_file(scripted::PIPE_HANDLE);
    return 0;
}
