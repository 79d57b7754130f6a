// Console text for messages and progress lines, and the status writers,
// whose output is discarded.
#pragma once

#include "platform/os2_calls.h"

void put_line(const char* text);  // text, then CR LF
void put_text(const char* text);  // text only

// Formats printf-style into a local buffer and shows the result whole with
// put_line; for messages whose arguments are bounded (names of at most 255).
void put_line_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));
void put_text_formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The status writers show nothing.
void status_char(char character);
void status_text(const char* text);
void status_line(const char* text);
void clear_screen();
