#include "host/command_locale.h"

#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tarvik_host {

namespace {

// The locale's character set and the most bytes a character takes in it.
struct encoding {
    std::string codeset;
    size_t most_bytes = 1;
};

encoding encoding_of(const std::string& name)
{
    locale_t locale = ::newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        locale = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
    if (locale == static_cast<locale_t>(0))
        return {};
    encoding found;
    found.codeset = ::nl_langinfo_l(CODESET, locale);
    // MB_CUR_MAX is that of the thread's locale: this one, for a moment.
    locale_t before = ::uselocale(locale);
    found.most_bytes = MB_CUR_MAX;
    ::uselocale(before);
    ::freelocale(locale);
    return found;
}

}  // namespace

std::string character_locale(const std::vector<std::string>& environment)
{
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        std::string prefix = std::string(variable) + "=";
        // The first entry of a name is the one getenv() finds.
        for (const auto& entry : environment) {
            if (entry.compare(0, prefix.size(), prefix) != 0)
                continue;
            if (entry.size() > prefix.size())
                return entry.substr(prefix.size());
            break;
        }
    }
    return "C";
}

std::string own_character_locale()
{
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        environment.emplace_back(*entry);
    return character_locale(environment);
}

bool is_utf8_locale(const std::string& name) { return encoding_of(name).codeset == "UTF-8"; }

bool is_single_byte_locale(const std::string& name) { return encoding_of(name).most_bytes == 1; }

}  // namespace tarvik_host
