#include "host/command_line.h"

#include "host/command_pty.h"
#include "host/pipe_path.h"

#include <algorithm>
#include <charconv>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <variant>

namespace tarvik_host {

bool parse_number(const std::string& text, long& value, long low, long high)
{
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && value >= low && value <= high;
}

namespace {

// "COLSxROWS", each from 1 to 9999.
bool parse_size(const std::string& text, terminal_size& size)
{
    size_t cross = text.find('x');
    long across = 0, down = 0;
    if (cross == std::string::npos || !parse_number(text.substr(0, cross), across, 1, 9999) ||
        !parse_number(text.substr(cross + 1), down, 1, 9999))
        return false;
    size.columns = static_cast<unsigned short>(across);
    size.rows = static_cast<unsigned short>(down);
    return true;
}

// A count of bytes, with K, M or G for 1024, 1024^2 or 1024^3 of them.
bool parse_bytes(const std::string& text, uint64_t& bytes)
{
    std::string digits = text;
    uint64_t unit = 1;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K': case 'k': unit = uint64_t(1) << 10; break;
        case 'M': case 'm': unit = uint64_t(1) << 20; break;
        case 'G': case 'g': unit = uint64_t(1) << 30; break;
        }
        if (unit != 1)
            digits.pop_back();
    }
    uint64_t count = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
    if (error != std::errc() || end != digits.data() + digits.size() || count == 0 || count > (uint64_t(1) << 50) / unit)
        return false;
    bytes = count * unit;
    return true;
}

// What an option's value is, and the field type it fills.
enum class value_kind {
    number,     // a whole number from low to high: long or std::optional<long>
    text,       // any text: std::string
    folder,     // a folder's path, not empty: std::string
    choice,     // one of the words in `choices`: std::string
    term_type,  // a terminal type, no blank, '=' or '/' in it: std::string
    size,       // COLSxROWS: terminal_size
    bytes,      // a count of bytes, K, M or G allowed: uint64_t
};

using option_field = std::variant<long command_line::*, std::optional<long> command_line::*,
                                  std::string command_line::*, terminal_size command_line::*,
                                  uint64_t command_line::*>;

struct option_row {
    const char* name;        // "--instances"
    value_kind kind;
    option_field field;
    long low = 0;            // number: the range
    long high = 0;
    const char* choices = "";  // choice: the words, "ask|flow"
    const char* value = "";    // what the help text calls the value (a choice shows its words)
    const char* help = "";     // the help text; each '\n' begins another line
};

constexpr option_row options[] = {
    {.name = "--instances", .kind = value_kind::number, .field = &command_line::instances, .low = 1, .high = 100000,
     .value = "N",
     .help = "demo, serve: clients served at once (default 1); more are refused as busy.\n"
             "Up to what the system gives: open files (8 a client), pseudo-terminals,\n"
             "processes (see the manual)"},
    {.name = "--dir", .kind = value_kind::text, .field = &command_line::folder, .value = "DIR",
     .help = "demo: folder for uploads (default: a new folder in $TMPDIR or /tmp)"},
    {.name = "--as", .kind = value_kind::text, .field = &command_line::send_as, .value = "NAME",
     .help = "send-file: file name sent to the client (default: FILE's last component)"},
    {.name = "--frame-size", .kind = value_kind::number, .field = &command_line::frame_size, .low = 1, .high = 1023,
     .value = "N", .help = "send-file: data bytes per frame, 1 to 1023 (default 256)"},
    {.name = "--wait", .kind = value_kind::number, .field = &command_line::wait_seconds, .low = 0, .high = 1000000,
     .value = "SECONDS",
     .help = "how long to wait for the first client (default 60; 0: no limit);\n"
             "demo and serve wait without limit"},
    {.name = "--timeout", .kind = value_kind::number, .field = &command_line::timeout_seconds, .low = 1,
     .high = 1000000, .value = "SECONDS",
     .help = "wait for each answer from a client (default 20; demo keys: 600)"},
    {.name = "--keys", .kind = value_kind::choice, .field = &command_line::keys, .choices = "ask|flow",
     .help = "serve: ask for a key whenever the command's output pauses, for the\n"
             "single-task client (ask, the default), or only take keys as they come"},
    {.name = "--size", .kind = value_kind::size, .field = &command_line::size, .value = "COLSxROWS",
     .help = "serve: the size of the command's terminal (default 80x24)"},
    {.name = "--term", .kind = value_kind::term_type, .field = &command_line::term, .value = "NAME",
     .help = "serve: the command's TERM (default xterm-256color; ansi for programs that\n"
             "draw with code-page bytes)"},
    {.name = "--cursor-keys", .kind = value_kind::choice, .field = &command_line::cursor_keys,
     .choices = "ansi|bytes",
     .help = "serve: the clients' cursor and editing keys reach the command as\n"
             "a terminal's key sequences (ansi, the default: Ctrl-A, Ctrl-D and the other\n"
             "bytes of those keys then do the same) or as the control bytes they are"},
    {.name = "--max-pull", .kind = value_kind::bytes, .field = &command_line::max_pull, .value = "BYTES",
     .help = "serve: a pull that brings more is cancelled (default 1G; K, M, G allowed)"},
    {.name = "--samba", .kind = value_kind::folder, .field = &command_line::samba_folder, .value = "DIR",
     .help = "serve the pipe through Samba instead, as \\\\THISHOST\\PIPE\\NAME, at the socket\n"
             "DIR/np/NAME (NAME in lower case); DIR is smbd's ncalrpc dir (testparm -s\n"
             "--parameter-name='ncalrpc dir'), or one whose socket root links there"},
};

// Each kind fills fields of its own type.
constexpr bool fits(const option_row& row)
{
    switch (row.kind) {
    case value_kind::number:
        return row.field.index() <= 1 && row.low <= row.high;
    case value_kind::text:
    case value_kind::folder:
    case value_kind::term_type:
        return row.field.index() == 2;
    case value_kind::choice:
        return row.field.index() == 2 && row.choices[0] != '\0';
    case value_kind::size:
        return row.field.index() == 3;
    case value_kind::bytes:
        return row.field.index() == 4;
    }
    return false;
}
static_assert(std::all_of(std::begin(options), std::end(options), fits), "an option's kind and field disagree");

size_t argument_count(const mode_row& mode)
{
    std::istringstream words(mode.arguments);
    return static_cast<size_t>(std::distance(std::istream_iterator<std::string>(words), {}));
}

// "ask|flow" as "ask or flow".
std::string choices_text(const option_row& row)
{
    std::string words = row.choices;
    for (size_t bar; (bar = words.find('|')) != std::string::npos;)
        words.replace(bar, 1, " or ");
    return words;
}

bool is_choice(const option_row& row, const std::string& word)
{
    std::string_view left = row.choices;
    for (;;) {
        size_t bar = left.find('|');
        if (left.substr(0, bar) == word)
            return true;
        if (bar == std::string_view::npos)
            return false;
        left.remove_prefix(bar + 1);
    }
}

// `left` padded to `column` (or on a line of its own when it reaches it),
// then `help` with its further lines indented to that column.
std::string help_entry(std::string left, size_t column, const char* help)
{
    left += left.size() < column ? std::string(column - left.size(), ' ') : "\n" + std::string(column, ' ');
    for (const char* at = help; *at; ++at) {
        left += *at;
        if (*at == '\n')
            left += std::string(column, ' ');
    }
    return left + "\n";
}

// Checks `text` as the row's value and stores it; false, with the reason
// on standard error, when it is wrong.
bool take_value(const option_row& row, const std::string& text, command_line& line)
{
    auto refuse = [&](const std::string& why) {
        std::cerr << "tarvik-host: " << row.name << " " << why << "\n";
        return false;
    };
    switch (row.kind) {
    case value_kind::number: {
        long number = 0;
        if (!parse_number(text, number, row.low, row.high))
            return refuse("needs a number from " + std::to_string(row.low) + " to " + std::to_string(row.high));
        if (auto plain = std::get_if<long command_line::*>(&row.field))
            line.**plain = number;
        else
            line.*std::get<std::optional<long> command_line::*>(row.field) = number;
        return true;
    }
    case value_kind::text:
        line.*std::get<std::string command_line::*>(row.field) = text;
        return true;
    case value_kind::folder:
        if (text.empty())
            return refuse("needs a folder");
        line.*std::get<std::string command_line::*>(row.field) = text;
        return true;
    case value_kind::choice:
        if (!is_choice(row, text))
            return refuse("takes " + choices_text(row));
        line.*std::get<std::string command_line::*>(row.field) = text;
        return true;
    case value_kind::term_type:
        if (text.empty() || text.find_first_of("=/ ") != std::string::npos)
            return refuse("takes a terminal type, such as xterm-256color or ansi");
        line.*std::get<std::string command_line::*>(row.field) = text;
        return true;
    case value_kind::size:
        if (!parse_size(text, line.*std::get<terminal_size command_line::*>(row.field)))
            return refuse("takes COLSxROWS, each from 1 to 9999, such as 132x43");
        return true;
    case value_kind::bytes:
        if (!parse_bytes(text, line.*std::get<uint64_t command_line::*>(row.field)))
            return refuse("takes a number of bytes, such as 500000 or 64M");
        return true;
    }
    return false;
}

const option_row* find_option(const std::string& word)
{
    for (const auto& option : options) {
        if (word == option.name)
            return &option;
    }
    return nullptr;
}

const mode_row* find_mode(std::span<const mode_row> modes, const std::string& name)
{
    for (const auto& mode : modes) {
        if (name == mode.name)
            return &mode;
    }
    return nullptr;
}

// The modes that take a command, as "serve" (or "a and b").
std::string command_modes(std::span<const mode_row> modes)
{
    std::string names;
    for (const auto& mode : modes) {
        if (mode.takes_command)
            names += (names.empty() ? "" : " and ") + std::string(mode.name);
    }
    return names;
}

// Reads the options into `line`, what follows -- into its command, and
// returns the other words in `words`; false when an option is wrong.
bool take_words(int argc, char** argv, command_line& line, std::vector<std::string>& words, bool& has_command)
{
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") {
            line.command.assign(argv + i + 1, argv + argc);
            has_command = true;
            break;
        }
        if (const option_row* option = find_option(word)) {
            if (i + 1 >= argc) {
                if (option->kind == value_kind::number)
                    return take_value(*option, "", line);
                std::cerr << "tarvik-host: " << word << " needs a value\n";
                return false;
            }
            if (!take_value(*option, argv[++i], line))
                return false;
        } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
            std::cerr << "tarvik-host: unknown option " << word << "\n";
            return false;
        } else {
            words.push_back(word);
        }
    }
    return true;
}

// The words as the mode, the name and the mode's arguments, checked
// against the mode's row.
bool take_mode(std::span<const mode_row> modes, const std::vector<std::string>& words, bool has_command,
               command_line& line, const mode_row*& mode)
{
    // An empty NAME is no name.
    if (words.size() < 2 || words[1].empty()) {
        std::cerr << help_text(modes);
        return false;
    }
    line.mode = words[0];
    line.name = pipe_name_from_argument(words[1]);
    if (line.name.empty()) {
        std::cerr << "tarvik-host: not a local pipe name: " << words[1] << "\n";
        return false;
    }
    line.arguments.assign(words.begin() + 2, words.end());
    mode = find_mode(modes, line.mode);
    if (!mode) {
        std::cerr << "tarvik-host: unknown mode " << line.mode << " (see --help)\n";
        return false;
    }
    size_t wanted = argument_count(*mode);
    if (line.arguments.size() != wanted) {
        std::cerr << "tarvik-host: " << line.mode << " takes " << wanted << " argument(s) after NAME (see --help)\n";
        return false;
    }
    if (mode->takes_command && line.command.empty()) {
        std::cerr << "tarvik-host: " << line.mode << " needs -- and a command after NAME (see --help)\n";
        return false;
    }
    if (!mode->takes_command && has_command) {
        std::cerr << "tarvik-host: only " << command_modes(modes) << " takes a command after --\n";
        return false;
    }
    if (!line.samba_folder.empty()) {
        if (const char* problem = samba_name_problem(line.name)) {
            std::cerr << "tarvik-host: smbd hands over no pipe of " << problem << ": " << line.name << "\n";
            return false;
        }
    }
    if (mode->takes_command && !find_program(line.command[0])) {
        std::cerr << "tarvik-host: no such program: " << line.command[0] << "\n";
        return false;
    }
    return true;
}

}  // namespace

std::string help_text(std::span<const mode_row> modes)
{
    std::string text =
        "Usage: tarvik-host MODE NAME [ARGUMENTS] [OPTIONS]\n"
        "       tarvik-host serve NAME [OPTIONS] -- COMMAND [ARGUMENTS]\n"
        "\n"
        "Serves the local pipe \\\\.\\PIPE\\NAME, a Unix socket at $TMPDIR/CoreFxPipe_NAME\n"
        "(/tmp when TMPDIR is unset). NAME may also be given whole: \\\\.\\PIPE\\NAME or //./pipe/NAME.\n"
        "\n"
        "Modes:\n";
    for (const auto& mode : modes) {
        std::string left = std::string("  ") + mode.name + " NAME";
        if (mode.arguments[0] != '\0')
            left += std::string(" ") + mode.arguments;
        if (mode.takes_command)
            left += " -- COMMAND...";
        text += help_entry(left, 37, mode.help);
    }
    text += "\nOptions:\n";
    for (const auto& option : options) {
        std::string value = option.kind == value_kind::choice ? option.choices : option.value;
        text += help_entry(std::string("  ") + option.name + " " + value, 19, option.help);
    }
    text += help_entry("  --help, -h", 19, "this text");
    text += help_entry("  --version, -V", 19, "the version");
    text +=
        "\n"
        "Exit status: 0 done (transfer acknowledged, all bytes written, all keys read), 1 not done,\n"
        "2 wrong command line, 3 no client came or the pipe could not be served.\n"
        "SIGINT and SIGTERM end the host at once, removing the socket file, with status 0.\n"
        "The manual: man tarvik-host\n";
    return text;
}

told asked_to_tell(int argc, char** argv)
{
    // What follows -- is the command's own.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        std::string word = argv[i];
        if (word == "--help" || word == "-h")
            return told::help;
        if (word == "--version" || word == "-V")
            return told::version;
    }
    return told::nothing;
}

bool parse_command_line(int argc, char** argv, std::span<const mode_row> modes, command_line& line,
                        const mode_row*& mode)
{
    std::vector<std::string> words;
    bool has_command = false;
    return take_words(argc, argv, line, words, has_command) && take_mode(modes, words, has_command, line, mode);
}

}  // namespace tarvik_host
