#include "console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {


void write_console(const char* bytes, size_t length)
{
    USHORT written = 0;
    DosWrite(STANDARD_OUTPUT, bytes, static_cast<USHORT>(length), &written);
}

// Long enough for every message whose arguments are bounded: the longest
// fixed text with a name of 255 characters and two numbers.
constexpr size_t MESSAGE_TEXT_SIZE = 400;

void format_into(char (&text)[MESSAGE_TEXT_SIZE], const char* format, va_list arguments)
{
    int length = std::vsnprintf(text, sizeof text, format, arguments);
    if (length < 0)
        text[0] = '\0';
}

}  // namespace

void put_line(const char* text)
{
    write_console(text, std::strlen(text));
    write_console("\r\n", 2);
}

void put_text(const char* text)
{
    write_console(text, std::strlen(text));
}

void put_line_formatted(const char* format, ...)
{
    char text[MESSAGE_TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    format_into(text, format, arguments);
    va_end(arguments);
    put_line(text);
}

void put_text_formatted(const char* format, ...)
{
    char text[MESSAGE_TEXT_SIZE];
    va_list arguments;
    va_start(arguments, format);
    format_into(text, format, arguments);
    va_end(arguments);
    put_text(text);
}

void status_char(char character)
{
    (void)character;  // the status line is not shown
}

void status_text(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p)
        status_char(*p);
}

void status_line(const char* text)
{
    status_text(text);
    status_char('\r');
    status_char('\n');
}

void clear_screen()
{
    status_text("\033[2J");
}
