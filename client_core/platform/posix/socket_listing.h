// Whether a live process holds a listening socket at a path. Linux lists
// every Unix-domain socket in /proc/net/unix with the address it was bound
// to; a listening one carries the flag 00010000 (accepted connections carry
// the same path without it). A host whose instances are all busy keeps its
// listener bound, so a refused connect at a listed path is a busy host, and
// at a path nobody listens on a host that is gone.
#pragma once

#include <string>
#include <string_view>

enum class listener_state { listening, absent, unknown };

// Looks the socket file at path (or, for a symbolic link, at its target) up
// in the listing; unknown when the listing cannot be read, as without /proc.
listener_state listener_at(const std::string& path, const char* listing = "/proc/net/unix");

// The same for a listing already read. A listener bound under another
// spelling of the path counts when same_file says the two name one file
// (same_file may be null: then only the exact path counts), and one bound
// to a relative path with the same last component counts as well, since
// where it is cannot be told.
bool listing_has_listener(std::string_view listing, std::string_view path,
                          bool (*same_file)(const std::string& listed, const std::string& path));
