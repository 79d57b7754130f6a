// Handles 0 and 1: standard input, read with plain read(2), and the console.
#pragma once

#include "fd_object.h"

class standard_input_object final : public fd_object {
public:
    constexpr standard_input_object() : fd_object(0, INITIAL_STATE) {}
    USHORT close() override { return NO_ERROR; }

private:
    static constexpr USHORT INITIAL_STATE = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;
};

class console_object final : public handle_object {
public:
    constexpr console_object() : handle_object(INITIAL_STATE) {}
    USHORT read(void* buffer, USHORT count, USHORT* count_read) override;
    // Collects the bytes; they are written out later (see console_buffer.h).
    USHORT write(const void* buffer, USHORT count, USHORT* count_written) override;
    USHORT handle_type(USHORT* type, USHORT* device_attribute) override;
    // Writes out what is held first, so that the position is the real one.
    USHORT seek(LONG distance, USHORT method, ULONG* new_position) override;
    USHORT close() override { return NO_ERROR; }
    USHORT apply_state(USHORT new_state) override;

private:
    static constexpr USHORT INITIAL_STATE = OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE;
};

extern standard_input_object standard_input;
extern console_object standard_output;
