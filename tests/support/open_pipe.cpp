#include "open_pipe.h"

namespace test_support {

USHORT open_pipe(const std::string& name, HFILE* handle)
{
    USHORT action = 0;
    return DosOpen(name.c_str(), handle, &action, 0, 0, OPEN_IF_EXISTS, OPEN_ACCESS_READWRITE | OPEN_SHARE_DENYNONE, 0);
}

}  // namespace test_support
