#include "utf16_text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace smb {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// The next code point of `text` at *at, which moves past it.
char32_t next_code_point(std::string_view text, std::size_t* at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte((*at)++);
    if (lead < 0x80)
        return lead;
    int more = lead >= 0xF5 ? -1 : lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 ? 1 : -1;
    if (more < 0 || *at + static_cast<std::size_t>(more) > text.size())
        return REPLACEMENT;
    char32_t value = lead & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
        unsigned char next = byte(*at);
        if ((next & 0xC0) != 0x80)
            return REPLACEMENT;
        value = (value << 6) | (next & 0x3F);
        ++*at;
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    static constexpr char32_t LEAST[] = {0, 0x80, 0x800, 0x10000};
    if (value < LEAST[more] || (value >= 0xD800 && value < 0xE000) || value > 0x10FFFF)
        return REPLACEMENT;
    return value;
}

void put_utf16(byte_writer& out, char32_t value)
{
    if (value < 0x10000) {
        out.u16(static_cast<std::uint16_t>(value));
        return;
    }
    value -= 0x10000;
    out.u16(static_cast<std::uint16_t>(0xD800 + (value >> 10)));
    out.u16(static_cast<std::uint16_t>(0xDC00 + (value & 0x3FF)));
}

// Upper case by Unicode's simple mapping, whatever the process's locale.
char32_t upper(char32_t value)
{
    static locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (value < 0x80)
        return value >= 'a' && value <= 'z' ? value - 'a' + 'A' : value;
    if (unicode == static_cast<locale_t>(nullptr))
        return value;
    return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(value), unicode));
}

bytes utf16_mapped(std::string_view text, bool in_upper_case)
{
    bytes out;
    byte_writer writer(out);
    for (std::size_t at = 0; at < text.size();) {
        char32_t value = next_code_point(text, &at);
        put_utf16(writer, in_upper_case ? upper(value) : value);
    }
    return out;
}

void put_utf8(std::string* out, char32_t value)
{
    if (value < 0x80) {
        *out += static_cast<char>(value);
    } else if (value < 0x800) {
        *out += static_cast<char>(0xC0 | (value >> 6));
        *out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        *out += static_cast<char>(0xE0 | (value >> 12));
        *out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        *out += static_cast<char>(0xF0 | (value >> 18));
        *out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        *out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        *out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

}  // namespace

bytes utf16_of(std::string_view text)
{
    return utf16_mapped(text, false);
}

bytes utf16_upper_of(std::string_view text)
{
    return utf16_mapped(text, true);
}

std::string utf8_of(byte_view utf16)
{
    std::string out;
    std::size_t units = utf16.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
        char32_t value = load_u16(utf16.data() + 2 * i);
        if (value >= 0xD800 && value < 0xDC00 && i + 1 < units) {
            char32_t low = load_u16(utf16.data() + 2 * (i + 1));
            if (low >= 0xDC00 && low < 0xE000) {
                value = 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (value >= 0xD800 && value < 0xE000)
            value = REPLACEMENT;
        put_utf8(&out, value);
    }
    if (utf16.size() % 2 != 0)
        put_utf8(&out, REPLACEMENT);
    return out;
}

}  // namespace smb
