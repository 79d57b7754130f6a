// console_probe PROGRAM [ARGUMENT...]
//
// Runs PROGRAM in this console, its standard input, output and error the
// console itself, and reports on standard output the modes of the
// console's input and output: "before", a "during" line at each change
// while the program runs, and "after" with the program's exit status, as
//   before in=1f7 out=3
// The probe itself lives through Ctrl-C, which the program gets too.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

constexpr DWORD POLL_MS = 5;

struct modes {
    DWORD input = 0;
    DWORD output = 0;
    bool operator==(const modes&) const = default;
};

modes read_modes(HANDLE input, HANDLE output)
{
    modes now;
    ::GetConsoleMode(input, &now.input);
    ::GetConsoleMode(output, &now.output);
    return now;
}

void report(const char* when, const modes& now)
{
    std::printf("%s in=%lx out=%lx\n", when, now.input, now.output);
    std::fflush(stdout);
}

BOOL WINAPI stay(DWORD)
{
    return TRUE;
}

HANDLE open_console(const char* name)
{
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileA(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                         OPEN_EXISTING, 0, nullptr);
}

std::string quoted(const char* argument)
{
    std::string text = "\"";
    for (const char* c = argument; *c != '\0'; ++c) {
        if (*c == '"')
            text += '\\';
        text += *c;
    }
    return text + "\"";
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: console_probe PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    ::SetConsoleCtrlHandler(stay, TRUE);
    HANDLE input = open_console("CONIN$");
    HANDLE output = open_console("CONOUT$");
    modes seen = read_modes(input, output);
    report("before", seen);

    std::string command;
    for (int i = 1; i < argc; ++i)
        command += (i > 1 ? " " : "") + quoted(argv[i]);
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = input;
    start.hStdOutput = output;
    start.hStdError = output;
    PROCESS_INFORMATION child{};
    if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &child)) {
        std::printf("cannot start %s (%lu)\n", argv[1], ::GetLastError());
        return 3;
    }
    while (::WaitForSingleObject(child.hProcess, POLL_MS) == WAIT_TIMEOUT) {
        modes now = read_modes(input, output);
        if (!(now == seen))
            report("during", now);
        seen = now;
    }
    DWORD status = 0;
    ::GetExitCodeProcess(child.hProcess, &status);
    modes after = read_modes(input, output);
    std::printf("after in=%lx out=%lx status=%lu\n", after.input, after.output, status);
    std::fflush(stdout);
    return 0;
}
