#include "remote_terminal.h"

#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "console_buffer.h"
#include "held_writes.h"
#include "mode_turn.h"
#include "terminal.h"

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t ANSWER_MAX = 1024;

// What an ending signal needs while a question is asked.
int asking_fd = -1;
termios settings_before_asking;
struct sigaction actions_before_asking[std::size(ENDING_SIGNALS)];

// Puts the terminal back, then lets the layer's own handler end the process.
void on_ending_signal_while_asking(int signal_number)
{
    ::tcsetattr(asking_fd, TCSANOW, &settings_before_asking);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
        if (ENDING_SIGNALS[i] != signal_number)
            continue;
        ::sigaction(signal_number, &actions_before_asking[i], nullptr);
        // The layer's handler ends the process from here; a default action
        // is taken by raising the signal again, delivered once this returns.
        void (*before)(int) = actions_before_asking[i].sa_handler;
        if (before != SIG_DFL && before != SIG_IGN && (actions_before_asking[i].sa_flags & SA_SIGINFO) == 0)
            before(signal_number);
        else
            ::raise(signal_number);
    }
}

void install_asking_handlers()
{
    struct sigaction asking = {};
    asking.sa_handler = on_ending_signal_while_asking;
    sigemptyset(&asking.sa_mask);
    for (int signal_number : ENDING_SIGNALS)
        sigaddset(&asking.sa_mask, signal_number);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
        ::sigaction(ENDING_SIGNALS[i], nullptr, &actions_before_asking[i]);
        if (actions_before_asking[i].sa_handler != SIG_IGN)
            ::sigaction(ENDING_SIGNALS[i], &asking, nullptr);
    }
}

void remove_asking_handlers()
{
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
        ::sigaction(ENDING_SIGNALS[i], &actions_before_asking[i], nullptr);
}

}  // namespace

void remote_notice(std::string_view line)
{
    std::string text(line);
    text += "\r\n";
    console_append(text.data(), text.size());
    console_flush();
}

void show_on_terminal(std::string_view line)
{
    flush_before_wait();  // what the program wrote comes first
    int terminal = controlling_terminal();
    if (terminal < 0)
        return;
    std::string text(line);
    text += "\r\n";
    write_whole(terminal, text);
}

bool ask_on_terminal(std::string_view prompt, bool echo, std::string* answer)
{
    answer->clear();
    flush_before_wait();
    int fd = controlling_terminal();
    termios before;
    if (fd < 0 || ::tcgetattr(fd, &before) != 0)
        return false;
    // Line editing and signals on, whatever mode the terminal was left in.
    termios asking = before;
    asking.c_lflag |= ICANON | ISIG;
    asking.c_iflag |= ICRNL;
    asking.c_oflag |= OPOST;
    if (echo)
        asking.c_lflag |= ECHO | ECHOE | ECHOK;
    else
        asking.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);

    asking_fd = fd;
    settings_before_asking = before;
    install_asking_handlers();
    {
        mode_change change;
        // Flushing drops what was typed before the question was shown.
        ::tcsetattr(fd, TCSAFLUSH, &asking);
        if (change.allowed())
            question_opens(fd, before, asking, prompt);
    }
    write_whole(fd, prompt);

    bool complete = false;
    for (;;) {
        char byte = 0;
        ssize_t got = ::read(fd, &byte, 1);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (byte == '\n' || byte == '\r') {
            complete = true;
            break;
        }
        if (answer->size() < ANSWER_MAX)
            *answer += byte;
    }

    {
        mode_change change;
        question_closes();
        ::tcsetattr(fd, TCSAFLUSH, &before);
    }
    remove_asking_handlers();
    if (!echo)
        write_whole(fd, "\r\n");  // the Enter that was not echoed
    if (!complete)
        wipe(answer);
    return complete;
}

std::string printable(std::string_view text)
{
    std::string shown(text);
    for (char& c : shown) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = '?';
    }
    return shown;
}

void wipe(std::string* secret)
{
    if (!secret->empty())
        ::explicit_bzero(secret->data(), secret->size());
    secret->clear();
}
