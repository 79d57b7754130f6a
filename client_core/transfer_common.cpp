#include "transfer_common.h"

#include <cstring>

#include "console.h"
#include "platform/confined_names.h"
#include "protocol.h"
#include "xfer_frame.h"

namespace {

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

bool is_control(char c)
{
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool stays_in_folder(const char* name)
{
    if (is_separator(name[0]))
        return false;
    for (const char* component = name;; ++component) {
        const char* end = component;
        while (*end != '\0' && !is_separator(*end)) {
            if (is_control(*end))
                return false;
            ++end;
        }
        if (end - component == 2 && component[0] == '.' && component[1] == '.')
            return false;
        if (*end == '\0')
            return true;
        component = end;
    }
}

bool take_header_name(HFILE pipe, char* name, USHORT capacity)
{
    const char* given = reinterpret_cast<const char*>(xfer_buffer);
    size_t length = std::strlen(given);
    if (length > capacity) {
        xfer_write_byte(pipe, CAN);
        put_line_formatted("\r\n<< File name of %u characters is too long (at most %u) >>\r\n",
                           static_cast<unsigned>(length), capacity);
        return false;
    }
    if (!name_allowed(pipe, given))
        return false;
    std::memcpy(name, xfer_buffer, length + 1);
    return true;
}

bool name_allowed(HFILE pipe, const char* name)
{
    if (stays_in_folder(name) && name_stays_in_folder(name))
        return true;
    xfer_write_byte(pipe, CAN);
    put_line_formatted("\r\n<< File name \"%s\" is outside the current folder: refused >>\r\n", name);
    return false;
}
