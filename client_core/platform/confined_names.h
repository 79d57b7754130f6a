// The file names a host gives: from the moment a pipe (or a line) is open,
// the layer resolves every file name it is given beneath the folder the
// process was in then, and never outside it.
#pragma once

// Whether name, resolved as the layer resolves a name from the host, stays
// beneath that folder (the current folder while no pipe is open). POSIX
// resolves the part of the name that exists and refuses a symbolic link
// that leads out; Windows refuses drives, streams, device names and
// components that Windows would change. A name that passes can still fail
// to open, for any other reason, or because it changed in between.
bool name_stays_in_folder(const char* name);
