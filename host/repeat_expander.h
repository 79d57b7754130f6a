// REP (ESC [ n b, "repeat the preceding character n times") written out
// as the characters it stands for. ncurses sends it for a line of one
// character where the terminal type has it (ansi does), but the terminals
// a code-page program's users have do not all act on it: ANSI.SYS has no
// REP, and tmux repeats no character that arrived as UTF-8, which is what
// luit makes of a code-page line character. Follows the command's output
// byte by byte, sequences split between writes included.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvik_host {

class repeat_expander {
public:
    // `output` with each REP replaced by its characters; a sequence not
    // complete at the end is held for the next call.
    std::string expand(std::string_view output);

    // The most characters one REP stands for.
    static constexpr unsigned most = 10000;

private:
    enum class state : uint8_t { ground, escape, control };
    state state_ = state::ground;
    std::string sequence_;      // the escape sequence read so far
    bool has_last_ = false;     // a graphic character came before
    char last_ = 0;             // the last graphic character
};

}  // namespace tarvik_host
