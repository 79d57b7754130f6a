// For the tests of how the layer resolves file names: a program linked with
// this library passes every openat2 (made through syscall) and every openat
// through functions of its own. They let a test refuse openat2 as a kernel
// without it or a seccomp filter does, so that the layer walks the names
// itself; and act at a chosen look-up, for instance to swap a symbolic link
// between the layer's check of a name and its use, deterministically.
#pragma once

#include <functional>
#include <string>

namespace test_support {

enum class openat2_answer {
    kernel,    // passed on
    missing,   // ENOSYS, as before Linux 5.6
    filtered,  // EPERM, as a seccomp filter answers
};
void answer_openat2(openat2_answer answer);
// How many openat2 calls were passed on to the kernel since the last clear.
unsigned openat2_calls_passed();

// Runs act once, just before the nth look-up (from 1) of a path whose first
// component is `component`: an openat2 of such a path, or an openat of it
// (the walk looks components up one at a time). Replaces an earlier one;
// counting starts again.
void before_lookup(const std::string& component, unsigned nth, std::function<void()> act);
// Forgets the action and the answer (kernel).
void clear_lookup_hooks();

}  // namespace test_support
