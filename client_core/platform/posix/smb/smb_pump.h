// The bridge between an SMB pipe and the layer, as remote_pump is for SSH:
// the pipe's handle owns one end of a socketpair and reads and writes it
// like a local pipe; a thread of the layer's own owns the TCP connection and
// the other end. It keeps a READ outstanding at all times and sends WRITEs
// as the program writes, so bytes flow both ways at once.
#pragma once

#include <memory>

#include "pump_thread.h"
#include "smb2_file.h"
#include "smb_handshake.h"

namespace smb {

// Takes the set-up connection with the pipe open as `id`, and `bridge_fd`,
// and moves bytes on `thread` until either side ends: the pipe's end (or
// the connection's) closes bridge_fd once every byte that came is handed
// over, so the handle reads the end of the stream; the handle's end closing
// sends what it wrote, then ends the connection. False when no thread could
// be started (the caller keeps bridge_fd and the socket).
bool start_pump(pump_thread& thread, std::unique_ptr<link> with, const file_id& id, int bridge_fd);

}  // namespace smb
