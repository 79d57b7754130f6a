#include "startup.h"

#include <cstdio>
#include <cstring>

#include "console.h"
#include "platform/platform_start.h"

USHORT pipe_connected = 0;

namespace {

const program_texts* texts_of_program = nullptr;

void write_raw(const char* text)
{
    constexpr size_t WRITE_MAX = 0xFFFF;
    for (size_t left = std::strlen(text); left > 0;) {
        USHORT chunk = static_cast<USHORT>(left < WRITE_MAX ? left : WRITE_MAX);
        USHORT written = 0;
        DosWrite(STANDARD_OUTPUT, text, chunk, &written);
        text += chunk;
        left -= chunk;
    }
}

// A pipe, or a device or FIFO that carries the host's bytes. A file would
// be read to its end and then give nothing but empty reads.
bool is_line_to_a_host(HFILE handle)
{
    USHORT type = HANDTYPE_PIPE;
    USHORT attribute = 0;
    return DosQHandType(handle, &type, &attribute) != NO_ERROR || type != HANDTYPE_FILE;
}

}  // namespace

void show_banner()
{
    clear_screen();
    put_line(texts_of_program->version_line);
    put_line(texts_of_program->notice_line);
}

void show_syntax()
{
    put_line(texts_of_program->syntax_line);
    put_line(" where:  \"pipename\" is in the format of \\\\SERVER\\PIPE\\pipename");
    put_line("\r\n");
}

HFILE open_pipe(const char* name)
{
    HFILE pipe = 0;
    USHORT action = 0;
    USHORT result =
        DosOpen(name, &pipe, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
    if (result == NO_ERROR && !is_line_to_a_host(pipe)) {
        DosClose(pipe);
        result = ERROR_FILE_NOT_FOUND;  // a file is no pipe
    }
    if (result == NO_ERROR) {
        put_line("Pipe Connected!");
        pipe_connected = 1;
        return pipe;
    }
    if (result == ERROR_PIPE_BUSY) {
        put_line("Pipe Busy.");
        terminate();
    }
    // The name is as long as the user typed it, so the message is written in
    // pieces rather than formatted into a buffer; the bytes are the same.
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "Error %u opening named pipe \"", result);
    write_raw(prefix);
    write_raw(name);
    put_line("\"\r\n");
    terminate();
}

void terminate()
{
    DosExit(EXIT_PROCESS, pipe_connected != 0 ? 0 : 1);
}

namespace {

bool is_option(const char* argument, const char* short_form, const char* long_form)
{
    return std::strcmp(argument, short_form) == 0 || std::strcmp(argument, long_form) == 0;
}

// The end of a run that only told something: status 0, no pipe opened.
[[noreturn]] void end_told()
{
    DosExit(EXIT_PROCESS, 0);
}

// The first argument when it begins with '-': a pipe path of that form is
// given as ./-name.
[[noreturn]] void take_option(const char* option)
{
    const char* program = texts_of_program->program;
    if (is_option(option, "-h", "--help")) {
        show_syntax();
        put_line_formatted("Options: -h, --help this text; -V, --version the version. Manual: man %s", program);
        end_told();
    }
    if (is_option(option, "-V", "--version")) {
        put_line_formatted("%s %s", program, TARVIK_VERSION);  // the package's, from the build
        end_told();
    }
    write_raw("Unknown option \"");
    write_raw(option);
    put_line("\"");
    show_syntax();
    terminate();
}

}  // namespace

void start_program(int argc, char** argv, const program_texts& texts, void (*run_relay)(const char* name))
{
    platform_start();
    texts_of_program = &texts;
    show_banner();
    if (argc < 2 || argv[1][0] == '\0') {
        show_syntax();
        terminate();
    }
    if (argv[1][0] == '-')
        take_option(argv[1]);
    run_relay(argv[1]);
    terminate();
}
