#include "windows_names.h"

#include <cstddef>
#include <string_view>

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

char upper(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_letters(std::string_view text, std::string_view upper_case)
{
    if (text.size() != upper_case.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (upper(text[i]) != upper_case[i])
            return false;
    }
    return true;
}

// The digit after COM or LPT that makes a device: 1 to 9, or a superscript
// 1, 2 or 3 in one of the code pages a name may come in.
bool is_port_digit(std::string_view rest)
{
    static constexpr std::string_view superscripts[] = {
        "\xB9", "\xB2", "\xB3",                          // 1252
        "\xFB", "\xFD", "\xFC",                          // 850; 437 has 0xFD
        "\xC2\xB9", "\xC2\xB2", "\xC2\xB3",              // UTF-8
    };
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9')
        return true;
    for (std::string_view superscript : superscripts) {
        if (rest == superscript)
            return true;
    }
    return false;
}

bool is_device(std::string_view component)
{
    std::size_t dot = component.find('.');
    std::string_view base = component.substr(0, dot);
    while (!base.empty() && base.back() == ' ')
        base.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (same_letters(base, device))
            return true;
    }
    if (base.size() < 4)
        return false;
    std::string_view prefix = base.substr(0, 3);
    return (same_letters(prefix, "COM") || same_letters(prefix, "LPT")) && is_port_digit(base.substr(3));
}

bool component_allowed(std::string_view component)
{
    if (component.empty() || component == ".")
        return true;
    if (component == "..")
        return false;
    char last = component.back();
    if (last == '.' || last == ' ')
        return false;
    return !is_device(component);
}

}  // namespace

bool windows_name_allowed(const char* name)
{
    std::string_view rest = name;
    if (!rest.empty() && is_separator(rest.front()))
        return false;
    if (rest.find(':') != std::string_view::npos)
        return false;
    for (;;) {
        std::size_t end = 0;
        while (end < rest.size() && !is_separator(rest[end]))
            ++end;
        if (!component_allowed(rest.substr(0, end)))
            return false;
        if (end == rest.size())
            return true;
        rest.remove_prefix(end + 1);
    }
}
