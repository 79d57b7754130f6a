// The locale a command's characters are in, as its environment names it:
// it decides whether the command's terminal counts UTF-8 characters when
// it edits a line, and which locale a program that draws with code-page
// bytes is given.
#pragma once

#include <string>
#include <vector>

namespace tarvik_host {

// The locale of LC_CTYPE for a process with this environment (NAME=VALUE
// entries): LC_ALL, else LC_CTYPE, else LANG, the first that is set and
// not empty; "C" when none is.
std::string character_locale(const std::vector<std::string>& environment);
// The same for this process's own environment.
std::string own_character_locale();

// How a locale encodes characters, as a program that sets it finds it. A
// locale that is not installed leaves the program in "C": one byte each.
bool is_utf8_locale(const std::string& name);
bool is_single_byte_locale(const std::string& name);

}  // namespace tarvik_host
