// Opening, closing and querying handles, and the file calls.
#include <thread>

#include "backend.h"
#include "critical_section.h"
#include "handle_table.h"
#include "platform/os2_calls.h"
#include "process_end.h"

namespace {

enum : USHORT { ACTION_EXISTED = 1 };
constexpr HFILE EVERY_HANDLE = 0xFFFF;  // DosBufReset of all files

void flush_to_disk_of(handle_object* object)
{
    object->flush_to_disk();
}

}  // namespace

USHORT DosOpen(const char* name, HFILE* handle, USHORT* action, ULONG, USHORT, USHORT open_flags,
               USHORT open_mode, ULONG)
{
    call_gate gate;
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    handle_object* object = nullptr;
    USHORT done = ACTION_EXISTED;
    pipe_name pipe;
    bool is_pipe = parse_pipe_name(name, &pipe);
    USHORT result = is_pipe ? open_pipe_object(pipe, &object) : open_file(name, open_flags, open_mode, &object, &done);
    if (result != NO_ERROR)
        return result;
    result = add_handle(object, handle);
    if (result != NO_ERROR) {
        object->close();
        delete object;
        return result;
    }
    if (action != nullptr)
        *action = done;
    // While a pipe or a line is open every file name is the host's.
    if (is_pipe || object->is_line()) {
        note_pipe_opened();
        object->confines_names = true;
        confine_file_names();
    }
    return NO_ERROR;
}

USHORT DosClose(HFILE handle)
{
    call_gate gate;
    if (handle_object* object = remove_handle(handle)) {
        // Another thread may be inside a read or write of the object: it is
        // woken and left before the descriptor goes, so that it can neither
        // wait for ever nor use a descriptor number that a new open reuses.
        if (object->interrupt_calls()) {
            while (object->calls_inside.load(std::memory_order_acquire) != 0)
                std::this_thread::yield();
        }
        USHORT result = object->close();
        if (object->confines_names)
            release_file_names();
        retire_handle(object);
        return result;
    }
    // The standard handles stay open.
    return find_handle(handle) != nullptr ? NO_ERROR : ERROR_INVALID_HANDLE;
}

USHORT DosChgFilePtr(HFILE handle, LONG distance, USHORT method, ULONG* new_position)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    return object->seek(distance, method, new_position);
}

USHORT DosDelete(const char* name, ULONG)
{
    call_gate gate;
    if (name == nullptr)
        return ERROR_INVALID_PARAMETER;
    return delete_file(name);
}

USHORT DosBufReset(HFILE handle)
{
    call_gate gate;
    if (handle == EVERY_HANDLE) {
        for_each_handle(flush_to_disk_of);
        return NO_ERROR;
    }
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    return object->flush_to_disk();
}

USHORT DosQHandType(HFILE handle, USHORT* type, USHORT* device_attribute)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    USHORT unused_attribute = 0;
    return object->handle_type(type, device_attribute != nullptr ? device_attribute : &unused_attribute);
}

USHORT DosQFHandState(HFILE handle, USHORT* state)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    *state = object->state;
    return NO_ERROR;
}

USHORT DosSetFHandState(HFILE handle, USHORT state)
{
    call_gate gate;
    handle_object* object = find_handle(handle);
    if (object == nullptr)
        return ERROR_INVALID_HANDLE;
    USHORT result = object->apply_state(state);
    if (result == NO_ERROR)
        object->state = state;
    return result;
}
