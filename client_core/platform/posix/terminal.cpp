#include "terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "type_ahead.h"

namespace {

std::once_flag terminal_opened;
std::atomic<int> terminal_fd{-1};

std::mutex mode_lock;
std::atomic<bool> pipe_opened{false};
std::atomic<bool> mode_entered{false};
termios saved_settings;  // written before mode_entered is set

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

void enter_terminal_mode()
{
    int fd = controlling_terminal();
    termios original;
    if (fd < 0 || ::tcgetattr(fd, &original) != 0)
        return;
    saved_settings = original;
    // Set before the change, so that an ending signal that comes in
    // between restores as well.
    mode_entered.store(true, std::memory_order_release);
    termios mode = terminal_mode_of(original);
    ::tcsetattr(fd, TCSANOW, &mode);
    keyboard_start_reading(fd);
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

void note_pipe_opened()
{
    std::lock_guard<std::mutex> hold(mode_lock);
    if (pipe_opened.exchange(true))
        return;
    enter_terminal_mode();
}

bool pipe_was_opened()
{
    return pipe_opened.load(std::memory_order_acquire);
}

void restore_terminal()
{
    if (!mode_entered.load(std::memory_order_acquire))
        return;
    ::tcsetattr(terminal_fd.load(std::memory_order_acquire), TCSANOW, &saved_settings);
}
