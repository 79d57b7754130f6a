#include "console_mode.h"

#include <atomic>
#include <mutex>

#include "backend.h"

namespace {

struct saved_mode {
    win32::handle console = nullptr;
    unsigned long mode = 0;
    std::atomic<bool> saved{false};
};

std::once_flag input_opened;
win32::handle input_handle = nullptr;

saved_mode saved_output;
saved_mode saved_input;

// Adds and removes mode bits of a console, keeping the old mode to put
// back; false when the handle is no console or refuses the new mode.
bool change_mode(win32::handle console, unsigned long added, unsigned long removed, saved_mode* saved)
{
    unsigned long old = 0;
    if (!win32::console_mode(console, &old))
        return false;
    unsigned long wanted = (old | added) & ~removed;
    if (wanted == old)
        return true;
    saved->console = console;
    saved->mode = old;
    // Marked before the change, so that an end that comes in between
    // restores as well.
    saved->saved.store(true, std::memory_order_release);
    if (win32::set_console_mode(console, wanted))
        return true;
    saved->saved.store(false, std::memory_order_release);
    return false;
}

void restore(const saved_mode& saved)
{
    if (saved.saved.load(std::memory_order_acquire))
        win32::set_console_mode(saved.console, saved.mode);
}

}  // namespace

win32::handle console_input()
{
    std::call_once(input_opened, [] { input_handle = win32::open_console_input(); });
    return input_handle;
}

void enter_terminal_mode()
{
    win32::handle output = win32::standard_output();
    constexpr unsigned long escapes = win32::CONSOLE_PROCESSED_OUTPUT | win32::CONSOLE_VIRTUAL_TERMINAL_PROCESSING;
    // Consoles before Windows 10 refuse one or both of these.
    if (!change_mode(output, escapes | win32::CONSOLE_NO_AUTO_RETURN, 0, &saved_output))
        change_mode(output, escapes, 0, &saved_output);
    change_mode(console_input(), win32::CONSOLE_PROCESSED_INPUT, win32::CONSOLE_VIRTUAL_TERMINAL_INPUT, &saved_input);
}

void restore_terminal()
{
    restore(saved_output);
    restore(saved_input);
}
