// Start-up, the pipe connection and the one way the process ends.
#pragma once

#include "platform/os2_calls.h"

struct program_texts {
    const char* version_line;  // "\r\nTARVIK version 1.01C"
    const char* notice_line;   // ends in "\r\n"
    const char* syntax_line;   // "Syntax:  TARVIK  pipename\r\n"
    const char* program = "tarvik";  // names the manual page and the version line
};

extern USHORT pipe_connected;

// The entry point of both programs: banner, command line, relay, end. The
// first argument is the pipe name, or, when it begins with '-', an option:
// -h or --help shows the syntax text and where the manual is, -V or
// --version the version, both with status 0. A name that is empty or an
// unknown option gets the syntax text and status 1.
[[noreturn]] void start_program(int argc, char** argv, const program_texts& texts,
                                void (*run_relay)(const char* name));

void show_banner();
void show_syntax();
HFILE open_pipe(const char* name);
[[noreturn]] void terminate();
