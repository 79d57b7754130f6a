// The keyboard's side of the controlling terminal. Once terminal mode is
// on, a helper thread of the layer reads the terminal all the time into a
// bounded typed-ahead buffer that KbdCharIn takes keys from, as a keyboard
// device keeps what is typed whatever the program is doing. So the
// terminal never stops taking input, and its interrupt character always
// reaches the line discipline (Ctrl-C ends the client), even while every
// program thread waits on a pipe that the host does not read. What is
// typed while the buffer is full is lost.
#pragma once

// Starts the reading, once; nothing without a controlling terminal.
void keyboard_start_reading();
