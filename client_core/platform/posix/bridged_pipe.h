// A pipe on another machine as the handle sees it: one end of a
// socketpair, read and written by the local pipe code, so that one thread
// may read while another writes, exactly as for a local pipe. A pump of the
// transport's own (remote_pump.h over SSH, smb/smb_pump.h over SMB) runs on
// pump() and bridges the other end to the server.
#pragma once

#include "handle_object.h"
#include "local_pipe.h"
#include "pump_thread.h"

class bridged_pipe final : public handle_object {
public:
    explicit bridged_pipe(int fd);

    pump_thread& pump() { return pump_; }

    USHORT read(void* buffer, USHORT count, USHORT* count_read) override
    {
        return with_read_ahead([&] { return local_.read(buffer, count, count_read); });
    }
    USHORT peek(void* buffer, USHORT size, USHORT* count, AVAILDATA* available, USHORT* state) override
    {
        return with_read_ahead([&] { return local_.peek(buffer, size, count, available, state); });
    }
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override
    {
        return local_.write(buffer, count, count_written);
    }
    USHORT handle_type(USHORT* type, USHORT* attribute) override { return local_.handle_type(type, attribute); }
    USHORT seek(LONG distance, USHORT method, ULONG* position) override
    {
        return local_.seek(distance, method, position);
    }
    USHORT apply_state(USHORT new_state) override { return local_.apply_state(new_state); }
    bool interrupt_calls() override { return local_.interrupt_calls(); }
    joined_pipe* joined() override { return local_.joined(); }
    void wait_for_writes() override { local_.wait_for_writes(); }
    USHORT close() override;
    void at_process_end() override;

private:
    // DosRead takes read-ahead bytes from this object; the local pipe reads
    // its own pointers, so they are kept the same both ways.
    template <typename Call>
    USHORT with_read_ahead(Call call)
    {
        local_.read_ahead_next = read_ahead_next;
        local_.read_ahead_end = read_ahead_end;
        USHORT result = call();
        read_ahead_next = local_.read_ahead_next;
        read_ahead_end = local_.read_ahead_end;
        return result;
    }

    int fd_;
    local_pipe local_;
    pump_thread pump_;
};
