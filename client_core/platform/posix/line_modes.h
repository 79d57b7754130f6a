// The settings of the lines that are terminal devices (a serial line, a
// pseudo-terminal; line_object.h). While the layer has such a line open, it
// is raw: 8 bits, no echo, no canonical input, no signals, no flow control,
// no CR/NL translation, no output processing, reads of 1 byte and more with
// no timer; its speed, its parity setting and its modem and control lines
// stay as the user set them (stty beforehand). Its settings as they were are
// given back when it closes, when the process stops, and on every way the
// process ends; it is raw again when the process continues.
#pragma once

#include <termios.h>

// The raw settings of a line whose settings are `before`.
termios raw_line_settings(const termios& before);

// Saves the settings of the terminal device fd and makes it raw; false
// (nothing changed) when they cannot be saved or set.
bool make_line_raw(int fd);

// The line is being closed: its settings go back as they were.
void give_line_back(int fd);

// With the turn held (mode_turn.h): the settings of every raw line as they
// were, and raw again. Async-signal-safe.
void give_lines_back();
void make_lines_raw_again();
