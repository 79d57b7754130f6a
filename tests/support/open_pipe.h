// Opening a pipe through the platform calls as the programs open one:
// read and write, shared, an existing pipe only.
#pragma once

#include <string>

#include "platform/os2_calls.h"

namespace test_support {

USHORT open_pipe(const std::string& name, HFILE* handle);

}  // namespace test_support
