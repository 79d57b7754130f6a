// The set-up the platform layer makes once, before the program's first
// call: how the process ends on a signal and on a normal exit (the console
// written out, the terminal put back). The programs make this call where
// they start; linking the layer alone changes nothing in a process.
#pragma once

void platform_start();
