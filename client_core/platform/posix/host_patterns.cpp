#include "host_patterns.h"

namespace {

char lowered(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string lowercase(std::string_view text)
{
    std::string low;
    for (char c : text)
        low += lowered(c);
    return low;
}

bool matches_pattern(std::string_view text, std::string_view pattern, bool fold)
{
    auto same = [fold](char a, char b) { return fold ? lowered(a) == lowered(b) : a == b; };
    std::size_t t = 0;
    std::size_t p = 0;
    std::size_t star = std::string_view::npos;
    std::size_t star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_t = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], text[t]))) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++star_t;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool pattern_admits(std::string_view text, std::string_view pattern, bool fold, bool* named)
{
    bool negated = pattern.starts_with('!');
    if (negated)
        pattern.remove_prefix(1);
    if (!matches_pattern(text, pattern, fold))
        return true;
    if (negated)
        return false;
    *named = true;
    return true;
}

bool matches_list(std::string_view text, std::string_view list, bool fold)
{
    bool named = false;
    for (;;) {
        std::size_t comma = list.find(',');
        if (!pattern_admits(text, list.substr(0, comma), fold, &named))
            return false;
        if (comma == std::string_view::npos)
            return named;
        list.remove_prefix(comma + 1);
    }
}
