// The turn to change the settings of the terminal and of the lines (the
// modes): entering terminal mode, opening and closing a line, a stop, a
// continue, and the end each change them, some from a thread's own code and
// some from a signal handler. One of them at a time holds the turn, and
// whoever holds it gives it back within a few system calls:
// - a thread's own code waits for it (mode_change), with the ending signals
//   blocked in that thread meanwhile, so that no ending handler waits for a
//   turn that its own thread holds;
// - a stop or continue handler waits for it too, unless the code it
//   interrupted on its own thread holds it: then that change goes on and
//   the handler changes nothing;
// - the end takes it for good, so that no mode is set again after the
//   settings were given back.
#pragma once

#include <signal.h>

class mode_change {
public:
    mode_change();
    ~mode_change();
    mode_change(const mode_change&) = delete;
    mode_change& operator=(const mode_change&) = delete;

    // False when the process is ending: then nothing is to be changed.
    bool allowed() const { return held_; }

private:
    sigset_t before_;
    bool held_ = false;
};

// From a stop or continue handler: takes the turn (false when this thread
// or the end holds it), and gives it back. Async-signal-safe.
bool take_mode_turn_in_handler();
void give_mode_turn_back();

// From every way the process ends: runs give_back once for the process,
// with the turn held for good. A later end, on any thread, returns once
// give_back has run. Blocks the ending signals in the calling thread.
// Async-signal-safe.
void give_back_at_end(void (*give_back)());
