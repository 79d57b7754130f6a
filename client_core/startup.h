// Start-up, the pipe connection and the one way the process ends.
#pragma once

#include "platform/os2_calls.h"

struct program_texts {
    const char* version_line;  // "\r\nTARVIK version 1.01C"
    const char* notice_line;   // ends in "\r\n"
    const char* syntax_line;   // "Syntax:  TARVIK  pipename\r\n"
};

extern USHORT pipe_connected;

// The entry point of both programs: banner, command line, relay, end.
[[noreturn]] void start_program(int argc, char** argv, const program_texts& texts,
                                void (*run_relay)(const char* name));

void show_banner();
void show_syntax();
HFILE open_pipe(const char* name);
[[noreturn]] void terminate();
