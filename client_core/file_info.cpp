#include "file_info.h"

#include <cstring>

ULONG file_size(HFILE handle)
{
    ULONG current = 0;
    ULONG end = 0;
    ULONG scratch = 0;
    DosChgFilePtr(handle, 0, FILE_CURRENT, &current);
    DosChgFilePtr(handle, 0, FILE_END, &end);
    DosChgFilePtr(handle, static_cast<LONG>(current), FILE_BEGIN, &scratch);
    return end;
}

int file_exists(const char* name)
{
    HFILE handle = 0;
    USHORT action = 0;
    if (DosOpen(name, &handle, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, 0) !=
        NO_ERROR)
        return 0;
    DosClose(handle);
    return 1;
}

SHORT find_text(SHORT start, const char* text, const char* pattern)
{
    size_t pattern_length = std::strlen(pattern);
    if (pattern_length == 0)
        return -1;
    const char* searched = text + start;
    size_t searched_length = std::strlen(searched);
    if (searched_length < pattern_length)
        return -1;
    for (size_t i = 0; i + pattern_length <= searched_length; ++i) {
        if (std::memcmp(searched + i, pattern, pattern_length) == 0)
            return static_cast<SHORT>(start + i);
    }
    return -1;
}
