// The patterns by which ssh's files name hosts and users: known_hosts'
// host fields, and the Host and Match lines of the configuration. Pure code.
#pragma once

#include <string>
#include <string_view>

// `text` with A to Z in lower case, as ssh compares host names.
std::string lowercase(std::string_view text);

// '*' any run of characters, '?' any one, the rest itself; `fold`
// compares letters in either case. Backtracks only to the last '*', so no
// pattern takes more than length x length steps.
bool matches_pattern(std::string_view text, std::string_view pattern, bool fold);

// One pattern of a list, '!' before it excluding: false when it excludes
// `text`, whatever the others say; sets *named when it names it.
bool pattern_admits(std::string_view text, std::string_view pattern, bool fold, bool* named);

// A comma-separated list of such patterns: whether one names `text` and
// none excludes it.
bool matches_list(std::string_view text, std::string_view list, bool fold);
