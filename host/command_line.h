// The command line of tarvik-host as tables, which drive its parsing, the
// checks of its values and the help text: the options are the rows of a
// table here (name, kind of value, range, the field of command_line it
// fills, help), the modes rows that the program gives (name, arguments,
// whether a command follows --, its run function, help).
//
// An option is added as a field of command_line and a row of `options` in
// command_line.cpp, its value one of the kinds of value_kind (a new kind is
// a case in take_value there); a mode as a row of `modes` in main.cpp and
// its run function.
#pragma once

#include "host/serve.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvik_host {

class pipe_server;

// The size of the command's terminal, as --size gives it.
struct terminal_size {
    unsigned short columns = 80;
    unsigned short rows = 24;
};

// What the command line says.
struct command_line {
    std::string mode;
    std::string name;
    std::vector<std::string> arguments;
    // The options' values, each filled by its row of `options`.
    long instances = 1;
    std::string folder;
    std::string send_as;
    long frame_size = 256;
    std::optional<long> wait_seconds;
    std::optional<long> timeout_seconds;
    std::string keys = "ask";
    terminal_size size;
    std::string term = default_term;
    std::string cursor_keys = "ansi";
    uint64_t max_pull = default_max_pull;
    std::string samba_folder;          // --samba: smbd's ncalrpc dir
    std::vector<std::string> command;  // serve: what follows --
};

struct mode_row {
    const char* name;          // "recv-file"
    const char* arguments;     // the words after NAME, as the help text names them
    bool takes_command;        // what follows -- is the command to run
    bool serves_many;          // serves clients until stopped, up to --instances at once
    int (*run)(pipe_server& server, const command_line& line);
    const char* help;          // the help text; each '\n' begins another line
};

// Whether the command line asks for the help text or the version, in a
// word before --.
enum class told { nothing, help, version };
told asked_to_tell(int argc, char** argv);

std::string help_text(std::span<const mode_row> modes);

// Fills `line` and `mode`; false (with a message on standard error) when
// the command line is wrong.
bool parse_command_line(int argc, char** argv, std::span<const mode_row> modes, command_line& line,
                        const mode_row*& mode);

// `text` as a whole number from low to high.
bool parse_number(const std::string& text, long& value, long low, long high);

}  // namespace tarvik_host
