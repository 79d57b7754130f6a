#include "named_pipe.h"

#include <cstring>
#include <new>
#include <string>

#include "backend.h"
#include "console_buffer.h"
#include "critical_section.h"
#include "held_writes.h"
#include "system_errors.h"

namespace {


// The name as Windows takes it, with backslashes in the prefix.
std::string system_name(const pipe_name& name)
{
    std::string text = "\\\\";
    text += name.server;
    text += "\\PIPE\\";
    text += name.name;
    return text;
}

}  // namespace

USHORT open_pipe_object(const pipe_name& name, handle_object** object)
{
    // Busy (231) comes back as it is: the programs decide what busy means,
    // so nothing waits for a free instance.
    win32::handle pipe = nullptr;
    if (win32::error failure = win32::open_pipe(system_name(name).c_str(), &pipe); failure != 0)
        return result_of_system_error(failure, system_call::open);
    win32::handle read_done = win32::create_event();
    win32::handle write_done = win32::create_event();
    named_pipe* opened = nullptr;
    if (read_done != nullptr && write_done != nullptr)
        opened = new (std::nothrow) named_pipe(pipe, read_done, write_done, PIPE_STATE);
    if (opened == nullptr) {
        for (win32::handle each : {pipe, read_done, write_done}) {
            if (each != nullptr)
                win32::close(each);
        }
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    *object = opened;
    return NO_ERROR;
}

named_pipe::named_pipe(win32::handle pipe, win32::handle read_done, win32::handle write_done, USHORT initial_state)
    : handle_object(initial_state), pipe_(pipe), read_done_(read_done), write_done_(write_done)
{
}

USHORT named_pipe::read(void* buffer, USHORT count, USHORT* count_read)
{
    *count_read = 0;
    if (count == 0)
        return NO_ERROR;
    flush_before_wait();  // the read may wait
    if (peek_failure_ != NO_ERROR) {
        USHORT result = peek_failure_;
        peek_failure_ = NO_ERROR;
        return result;
    }
    unsigned long got = 0;
    // A read that gets no byte (the host wrote nothing) is not passed on:
    // the caller would only read again at once.
    while (got == 0) {
        win32::error failure = win32::read_waiting(pipe_, read_done_, read_buffer_, sizeof read_buffer_, &got);
        if (failure != 0)
            return result_of_system_error(failure, system_call::pipe_read);
    }
    return hand_out(read_buffer_, got, buffer, count, count_read);
}

USHORT named_pipe::peek(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state)
{
    if (read_ahead_next == read_ahead_end && peek_failure_ == NO_ERROR) {
        unsigned long arrived = 0;
        win32::error failure = win32::arrived_in(pipe_, &arrived);
        if (failure == 0 && arrived != 0) {
            unsigned long got = 0;
            unsigned long wanted = arrived < sizeof read_buffer_ ? arrived : sizeof read_buffer_;
            failure = win32::read_waiting(pipe_, read_done_, read_buffer_, wanted, &got);
            if (failure == 0) {
                read_ahead_next = read_buffer_;
                read_ahead_end = read_buffer_ + got;
            }
        }
        if (failure != 0)
            peek_failure_ = result_of_system_error(failure, system_call::pipe_read);
    }
    return show_read_ahead(buffer, size, count, available, state, peek_failure_ != NO_ERROR);
}

USHORT named_pipe::write(const void* buffer, USHORT count, USHORT* count_written)
{
    *count_written = 0;
    std::unique_lock<std::mutex> hold = take_write_lock(write_lock_);
    const auto* bytes = static_cast<const unsigned char*>(buffer);
    while (*count_written < count) {
        unsigned long put = 0;
        win32::error failure =
            win32::write_waiting(pipe_, write_done_, bytes + *count_written, count - *count_written, &put);
        if (failure != 0)
            return result_of_system_error(failure, system_call::pipe_write);
        *count_written = static_cast<USHORT>(*count_written + put);
    }
    return NO_ERROR;
}

USHORT named_pipe::handle_type(USHORT* type, USHORT* device_attribute)
{
    *type = HANDTYPE_PIPE;
    *device_attribute = 0;
    return NO_ERROR;
}

USHORT named_pipe::seek(LONG, USHORT, ULONG*)
{
    return ERROR_INVALID_PARAMETER;  // a stream has no position
}

USHORT named_pipe::close()
{
    win32::error failure = win32::close(pipe_);
    win32::close(read_done_);
    win32::close(write_done_);
    return result_of_system_error(failure, system_call::other);
}

USHORT named_pipe::apply_state(USHORT new_state)
{
    win32::error failure = win32::set_inherited(pipe_, (new_state & OPEN_NO_INHERIT) == 0);
    return result_of_system_error(failure, system_call::other);
}

void named_pipe::wait_for_writes()
{
    std::lock_guard<std::mutex> hold(write_lock_);
}
