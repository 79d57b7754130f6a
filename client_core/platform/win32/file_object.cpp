// Files and devices opened by name, over CreateFileA. Names go to Windows
// as they are, backslashes and all; once a pipe is open, the names that
// Windows would take beyond the folder are refused (windows_names.h).
#include "file_object.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "backend.h"
#include "errno_result.h"
#include "platform/confined_names.h"
#include "system_calls.h"
#include "system_errors.h"
#include "windows_names.h"

namespace {

std::atomic<unsigned> confinements{0};  // pipes and lines open

// A name the host gave that Windows would take beyond the folder.
bool refused(const char* name)
{
    return confinements.load(std::memory_order_acquire) != 0 && !windows_name_allowed(name);
}

enum : USHORT { ACTION_EXISTED = 1, ACTION_CREATED = 2 };
constexpr USHORT ACCESS_BITS = 0x0007;
constexpr USHORT ACCESS_WRITE_ONLY = 0x0001;
constexpr USHORT SHARING_BITS = 0x0070;
enum : USHORT {
    SHARING_COMPATIBLE = 0x0000,
    SHARING_DENY_ALL = 0x0010,
    SHARING_DENY_WRITE = 0x0020,
    SHARING_DENY_READ = 0x0030,
    SHARING_DENY_NONE = 0x0040,
};

bool set_access(USHORT open_mode, win32::file_request* request)
{
    switch (open_mode & ACCESS_BITS) {
    case OPEN_ACCESS_READONLY:
        request->read = true;
        return true;
    case ACCESS_WRITE_ONLY:
        request->write = true;
        return true;
    case OPEN_ACCESS_READWRITE:
        request->read = request->write = true;
        return true;
    default:
        return false;
    }
}

// Deny-none lets other openers read, write and delete the file.
bool set_sharing(USHORT open_mode, win32::file_request* request)
{
    switch (open_mode & SHARING_BITS) {
    case SHARING_COMPATIBLE:
    case SHARING_DENY_NONE:
        request->share_read = request->share_write = request->share_delete = true;
        return true;
    case SHARING_DENY_ALL:
        return true;
    case SHARING_DENY_WRITE:
        request->share_read = true;
        return true;
    case SHARING_DENY_READ:
        request->share_write = true;
        return true;
    default:
        return false;
    }
}

// Open, create new, or open and create when missing; never truncate.
bool set_disposition(USHORT open_flags, win32::file_request* request)
{
    switch (open_flags) {
    case OPEN_IF_EXISTS:
        request->how = win32::disposition::open_existing;
        return true;
    case OPEN_CREATE_NEW:
        request->how = win32::disposition::create_new;
        return true;
    case OPEN_OR_CREATE:
        request->how = win32::disposition::open_always;
        return true;
    default:
        return false;
    }
}

}  // namespace

USHORT file_object::flush_to_disk()
{
    if (!regular_)
        return NO_ERROR;
    win32::error failure = win32::flush(win32::handle_of_descriptor(fd()));
    return result_of_system_error(failure, system_call::other);
}

void confine_file_names()
{
    confinements.fetch_add(1, std::memory_order_acq_rel);
}

void release_file_names()
{
    confinements.fetch_sub(1, std::memory_order_acq_rel);
}

bool name_stays_in_folder(const char* name)
{
    return windows_name_allowed(name);
}

USHORT delete_file(const char* name)
{
    if (refused(name))
        return ERROR_ACCESS_DENIED;
    if (::unlink(name) != 0)
        return result_of_runtime_error(errno);
    return NO_ERROR;
}

USHORT open_file(const char* name, USHORT open_flags, USHORT open_mode, handle_object** object, USHORT* action)
{
    if (refused(name))
        return ERROR_ACCESS_DENIED;
    win32::file_request request;
    if (!set_access(open_mode, &request) || !set_sharing(open_mode, &request) ||
        !set_disposition(open_flags, &request))
        return ERROR_INVALID_PARAMETER;
    win32::opened_file opened;
    if (win32::error failure = win32::open_file(name, request, &opened); failure != 0)
        return result_of_system_error(failure, system_call::open);
    int fd = win32::descriptor_over(opened.file, request.read, request.write);
    if (fd < 0)
        return ERROR_TOO_MANY_OPEN_FILES;
    // Not inherited, as the state word says.
    auto state = static_cast<USHORT>(open_mode | OPEN_NO_INHERIT);
    auto* file = new (std::nothrow) file_object(fd, state, opened.on_disk);
    if (file == nullptr) {
        win32::close_descriptor(fd);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *action = opened.existed ? ACTION_EXISTED : ACTION_CREATED;
    *object = file;
    return NO_ERROR;
}
