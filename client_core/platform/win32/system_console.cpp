#include "system_calls.h"

#include <windows.h>

namespace win32 {

namespace {

// A character in the console's input code page: its bytes, or none when
// that code page lacks it (half of a surrogate pair included).
int character_bytes(WCHAR character, unsigned char* bytes)
{
    UINT code_page = ::GetConsoleCP();
    bool utf8 = code_page == CP_UTF8;
    BOOL used_default = FALSE;
    int made = ::WideCharToMultiByte(code_page, utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS, &character, 1,
                                     reinterpret_cast<char*>(bytes), LARGEST_CHARACTER_BYTES, nullptr,
                                     utf8 ? nullptr : &used_default);
    return made > 0 && !used_default ? made : 0;
}

}  // namespace

handle standard_output()
{
    return ::GetStdHandle(STD_OUTPUT_HANDLE);
}

void write_standard_output(const unsigned char* bytes, std::size_t count)
{
    HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
    while (count > 0) {
        DWORD put = 0;
        if (!::WriteFile(output, bytes, static_cast<DWORD>(count), &put, nullptr) || put == 0)
            return;
        bytes += put;
        count -= put;
    }
}

bool standard_output_streams()
{
    DWORD kind = ::GetFileType(::GetStdHandle(STD_OUTPUT_HANDLE));
    return kind == FILE_TYPE_CHAR || kind == FILE_TYPE_PIPE;
}

handle open_console_input()
{
    // Read and write: its mode is set through it.
    return ::CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
}

bool console_mode(handle console, unsigned long* mode)
{
    DWORD now = 0;
    if (console == INVALID_HANDLE_VALUE || console == nullptr || !::GetConsoleMode(console, &now))
        return false;
    *mode = now;
    return true;
}

bool set_console_mode(handle console, unsigned long mode)
{
    return ::SetConsoleMode(console, mode) != 0;
}

input_result read_console_key(handle input, bool wait, console_key_input* key)
{
    DWORD events = 0;
    if (!wait && !::GetNumberOfConsoleInputEvents(input, &events))
        return input_result::lost;
    if (!wait && events == 0)
        return input_result::none;
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!::ReadConsoleInputW(input, &record, 1, &got))
        return input_result::lost;
    if (got != 1 || record.EventType != KEY_EVENT)
        return input_result::other;
    const KEY_EVENT_RECORD& typed = record.Event.KeyEvent;
    *key = console_key_input{};
    WCHAR wide = typed.uChar.UnicodeChar;
    if (wide != 0 && (key->byte_count = character_bytes(wide, key->bytes)) == 0)
        return input_result::other;
    key->event = {typed.bKeyDown != FALSE, typed.wVirtualKeyCode, typed.wVirtualScanCode, wide != 0, key->bytes[0],
                  typed.dwControlKeyState};
    key->repeat = typed.wRepeatCount;
    return input_result::key;
}

}  // namespace win32
