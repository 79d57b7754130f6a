#include "line_modes.h"

#include <cstddef>

#include "mode_turn.h"

namespace {

// A program opens one line; a few more are kept, past that a line stays as
// it is.
constexpr std::size_t LINES_KEPT = 8;

struct saved_line {
    int fd = -1;  // -1: a free place
    termios before;
    termios raw;
};

saved_line lines[LINES_KEPT];  // with the turn held

}  // namespace

termios raw_line_settings(const termios& before)
{
    termios raw = before;
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                          IXOFF | IXANY | IMAXBEL);
#ifdef IUCLC
    raw.c_iflag &= ~static_cast<tcflag_t>(IUCLC);
#endif
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | FLUSHO);
#ifdef XCASE
    raw.c_lflag &= ~static_cast<tcflag_t>(XCASE);
#endif
    // 8 data bits; parity, stop bits, speed and the modem lines as they are.
    raw.c_cflag = (raw.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8 | CREAD;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

bool make_line_raw(int fd)
{
    termios before;
    if (::tcgetattr(fd, &before) != 0)
        return false;
    mode_change change;
    if (!change.allowed())
        return false;
    for (saved_line& line : lines) {
        if (line.fd >= 0)
            continue;
        line.before = before;
        line.raw = raw_line_settings(before);
        if (::tcsetattr(fd, TCSANOW, &line.raw) != 0)
            return false;
        line.fd = fd;
        return true;
    }
    return false;
}

void give_line_back(int fd)
{
    mode_change change;
    if (!change.allowed())
        return;  // the end has given it back
    for (saved_line& line : lines) {
        if (line.fd != fd)
            continue;
        ::tcsetattr(fd, TCSANOW, &line.before);
        line.fd = -1;
    }
}

void give_lines_back()
{
    for (const saved_line& line : lines) {
        if (line.fd >= 0)
            ::tcsetattr(line.fd, TCSANOW, &line.before);
    }
}

void make_lines_raw_again()
{
    for (const saved_line& line : lines) {
        if (line.fd >= 0)
            ::tcsetattr(line.fd, TCSANOW, &line.raw);
    }
}
