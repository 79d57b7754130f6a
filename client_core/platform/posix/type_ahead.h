// The keyboard's side of the controlling terminal. Once terminal mode is
// on, a helper thread of the layer reads the terminal all the time into a
// type-ahead buffer that KbdCharIn takes keys from, as a keyboard device
// keeps what is typed whatever the program is doing. So the terminal never
// stops taking input, and its interrupt character always reaches the line
// discipline (Ctrl-C ends the client), even while every program thread
// waits on a pipe that the host does not read. The buffer grows as a long
// paste needs it, to 16 MiB; what is typed while it is full is lost, the
// terminal's bell rings once for each such overflow, and the end of the
// process tells how many bytes were lost (report_typed_lost, backend.h).
#pragma once

#include <cstddef>

// Starts reading the terminal fd, once; nothing for -1.
void keyboard_start_reading(int fd);

// Up to room typed bytes into `into`: those kept, or with none kept what
// the terminal fd gives within timeout_ms (-1: no limit), read by the
// calling thread itself; how many it moved.
std::size_t take_typed(int fd, int timeout_ms, unsigned char* into, std::size_t room);

// The terminal has reached its end or failed (what was typed before may
// still be in the buffer).
bool terminal_lost_for_keys();
