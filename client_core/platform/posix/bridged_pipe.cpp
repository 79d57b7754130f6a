#include "bridged_pipe.h"

#include <sys/socket.h>

#include <chrono>

#include "backend.h"

namespace {

// Longer than either pump gives the server to take the last bytes (2 s).
constexpr std::chrono::milliseconds END_FLUSH_LIMIT{3000};

}  // namespace

bridged_pipe::bridged_pipe(int fd) : handle_object(PIPE_STATE), fd_(fd), local_(fd, PIPE_STATE) {}

// Closing the handle's end ends the pump's side: it sends what was written,
// then ends the channel or the connection. Its thread is waited for, so
// nothing of the connection outlives the handle. The shutdown reaches the
// pump even while another thread still waits in a read of this handle.
USHORT bridged_pipe::close()
{
    ::shutdown(fd_, SHUT_RDWR);
    USHORT result = local_.close();
    pump_.join();
    return result;
}

// The process ends: what the program wrote still reaches the host, as it
// would through a local socket. The pump reads the end after it and closes
// the channel or the connection; the wait for that is bounded.
void bridged_pipe::at_process_end()
{
    ::shutdown(fd_, SHUT_WR);
    pump_.finish_within(END_FLUSH_LIMIT);
}
