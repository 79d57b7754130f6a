// The shell's job control. A stop from outside (SIGTSTP, or SIGTTIN and
// SIGTTOU from a read or a change of the terminal in the background) gives
// the terminal and the lines their settings back before the process stops,
// and the process stops as the signal's default action would; SIGCONT sets
// the layer's modes again (the terminal's only once the process is in the
// foreground). Ctrl-Z typed is a key for the host while terminal mode is on
// (its suspend character is off), so only a stop from outside comes here.
#pragma once

// Installs the handlers; a stop signal the process was started with
// ignored stays so. Part of platform_start.
void install_job_control_handlers();
