// What a file object does the same on every platform: the write-through
// of its state word (OPEN_WRITE_THROUGH), for regular files only.
#include "file_object.h"

file_object::file_object(int fd, USHORT initial_state, bool regular)
    : fd_object(fd, initial_state), regular_(regular), write_through_(false)
{
    apply_state(initial_state);
}

USHORT file_object::write(const void* buffer, USHORT count, USHORT* count_written)
{
    USHORT result = fd_object::write(buffer, count, count_written);
    if (result == NO_ERROR && write_through_)
        return flush_to_disk();
    return result;
}

USHORT file_object::apply_state(USHORT new_state)
{
    write_through_ = regular_ && (new_state & OPEN_WRITE_THROUGH) != 0;
    return fd_object::apply_state(new_state);
}
