#include "transfer_common.h"

#include <cstring>

#include "console.h"
#include "protocol.h"
#include "xfer_frame.h"

bool take_header_name(HFILE pipe, char* name, USHORT capacity)
{
    size_t length = std::strlen(reinterpret_cast<const char*>(xfer_buffer));
    if (length > capacity) {
        xfer_write_byte(pipe, CAN);
        put_line_formatted("\r\n<< File name of %u characters is too long (at most %u) >>\r\n",
                           static_cast<unsigned>(length), capacity);
        return false;
    }
    std::memcpy(name, xfer_buffer, length + 1);
    return true;
}
