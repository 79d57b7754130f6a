// The bridge between a remote pipe's SSH channel and the layer. The pipe's
// handle owns one end of a socketpair and reads and writes it like a local
// pipe, from any number of threads; a thread of the layer's own moves the
// bytes between the other end and the channel, since a libssh session may
// be used by one thread only.
#pragma once

#include <libssh/libssh.h>

#include "pump_thread.h"

// Takes the session, its open channel and `bridge_fd`, and moves bytes on
// `thread` until either side ends: the channel reaching its end (or the
// connection being lost) closes bridge_fd, so the handle reads the end of
// the stream; the handle's end closing ends the channel. Everything taken
// is released when the thread ends. False when no thread could be started
// (the caller keeps what it passed).
bool start_remote_pump(pump_thread& thread, ssh_session session, ssh_channel channel, int bridge_fd);
