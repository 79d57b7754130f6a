// Facts about files, and a plain text search.
#pragma once

#include "platform/os2_calls.h"

ULONG file_size(HFILE handle);     // leaves the file position where it was
int file_exists(const char* name); // 1 when the file can be opened for reading
SHORT find_text(SHORT start, const char* text, const char* pattern);  // index in text, or -1
