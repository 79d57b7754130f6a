#include "terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend.h"
#include "line_modes.h"
#include "mode_turn.h"
#include "type_ahead.h"

namespace {

std::once_flag terminal_opened;
std::atomic<int> terminal_fd{-1};

// With the turn held.
bool mode_entered = false;
termios saved_settings;
termios terminal_mode;

// The question being asked, if one is; read by the stop and continue
// handlers. With the turn held.
constexpr std::size_t PROMPT_MAX = 512;
bool question_open = false;
int question_fd = -1;
termios question_found;
termios question_asking;
char question_prompt[PROMPT_MAX];
std::size_t question_prompt_length = 0;

// No echo, no line editing, bytes as typed: no input translation and no
// flow control, so that Ctrl-S and Ctrl-Q reach the host; output exactly as
// written. Signals stay on for the interrupt character alone.
termios terminal_mode_of(const termios& original)
{
    termios mode = original;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
    mode.c_lflag |= ISIG;
    mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP | IXON | PARMRK);
#ifdef IUCLC
    mode.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    mode.c_cc[VSUSP] = _POSIX_VDISABLE;
    mode.c_cc[VQUIT] = _POSIX_VDISABLE;
    mode.c_cc[VLNEXT] = _POSIX_VDISABLE;
    mode.c_cc[VDISCARD] = _POSIX_VDISABLE;
#ifdef VDSUSP
    mode.c_cc[VDSUSP] = _POSIX_VDISABLE;
#endif
    return mode;
}

// Whether the terminal is this process group's, or may be: its settings
// are given back unless another group has it (a shell that took it back
// has put its own settings there). Async-signal-safe.
bool not_another_groups(int fd)
{
    pid_t owner = ::tcgetpgrp(fd);
    return owner <= 0 || owner == ::getpgrp();
}

// Whether this process group has the terminal: its mode is set only then,
// never from the background. Async-signal-safe.
bool this_groups(int fd)
{
    return ::tcgetpgrp(fd) == ::getpgrp();
}

// With the turn held.
void give_terminal_back()
{
    int fd = terminal_fd.load(std::memory_order_acquire);
    if (mode_entered && not_another_groups(fd))
        ::tcsetattr(fd, TCSANOW, &saved_settings);
}

void give_everything_back()
{
    // The reverse of the order they were set in: a line that is the
    // terminal itself ends as it was before either.
    give_terminal_back();
    give_lines_back();
}

}  // namespace

int controlling_terminal()
{
    std::call_once(terminal_opened, [] {
        int fd = -1;
        do {
            fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        terminal_fd.store(fd, std::memory_order_release);
    });
    return terminal_fd.load(std::memory_order_acquire);
}

void enter_terminal_mode()
{
    int fd = controlling_terminal();
    if (fd < 0)
        return;
    {
        mode_change change;
        termios original;
        if (!change.allowed() || ::tcgetattr(fd, &original) != 0)
            return;
        saved_settings = original;
        terminal_mode = terminal_mode_of(original);
        mode_entered = true;
        // From the background, this stops the process until it is brought
        // to the foreground (SIGTTOU), and is then made.
        ::tcsetattr(fd, TCSANOW, &terminal_mode);
    }
    keyboard_start_reading(fd);
}

void restore_terminal()
{
    give_back_at_end(give_everything_back);
}

void give_modes_back_for_stop()
{
    if (question_open && not_another_groups(question_fd)) {
        ::tcflush(question_fd, TCIFLUSH);
        ::tcsetattr(question_fd, TCSANOW, &question_found);
    }
    give_everything_back();
}

void set_modes_again()
{
    make_lines_raw_again();
    int fd = terminal_fd.load(std::memory_order_acquire);
    if (mode_entered && this_groups(fd))
        ::tcsetattr(fd, TCSANOW, &terminal_mode);
    if (question_open && this_groups(question_fd)) {
        ::tcsetattr(question_fd, TCSANOW, &question_asking);
        write_whole(question_fd, std::string_view(question_prompt, question_prompt_length));
    }
}

void write_whole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

void question_opens(int fd, const termios& found, const termios& asking, std::string_view prompt)
{
    question_fd = fd;
    question_found = found;
    question_asking = asking;
    question_prompt_length = std::min(prompt.size(), PROMPT_MAX);
    std::memcpy(question_prompt, prompt.data(), question_prompt_length);
    question_open = true;
}

void question_closes()
{
    question_open = false;
}

bool terminal_is_this_groups()
{
    int fd = terminal_fd.load(std::memory_order_acquire);
    return fd >= 0 && this_groups(fd);
}
