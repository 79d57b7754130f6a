// Names resolved beneath one folder, never leaving it: from the moment a
// pipe or a line is open, every file name is the host's, and the layer
// opens and deletes files only through these calls.
//
// The kernel does it where it can (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, free of races). Where openat2 is missing, or a
// filter refuses it, the components are walked from the folder's
// descriptor with O_NOFOLLOW, a symbolic link being read and followed by
// the walk itself (at most 40 of them), so that neither ".." nor a link
// can lead above the folder.
#pragma once

#include <sys/types.h>

#include <string>

// A name as the programs give it, DOS style, as a path: every backslash
// becomes a slash and nothing else changes.
std::string path_of_dos_name(const char* name);

// A pipe or a line opened: names are resolved beneath the current folder,
// held open by a descriptor (a later chdir changes nothing), until each
// confinement is released. Each one notes the folder again.
void confine_names_to_current_folder();
void release_names();

// Whether names are confined now.
bool names_confined();

// openat(2) of path (slashes only) beneath that folder, or beneath the
// current folder while names are not confined. O_CLOEXEC is added.
// Returns the descriptor, or -1 with errno: EXDEV when the path leads out
// of the folder, by ".." or through a symbolic link; ENOTDIR rather than
// ENOENT when a folder of the path is missing; ELOOP after too many links.
int open_beneath(const char* path, int flags, mode_t mode);

// unlink(2) of path's last component in the folder its other components
// resolve to beneath: a link there is removed, never followed. 0, or -1
// with errno as for open_beneath; EISDIR for a name that ends in a folder.
int unlink_beneath(const char* path);
