#include "console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/os2_calls.h"

namespace test_support {

bool console_capture::start(const std::string& path)
{
    path_ = path;
    shown_so_far_ = 0;
    int output = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (output < 0)
        return false;
    saved_stdout_ = ::dup(1);
    ::dup2(output, 1);
    ::close(output);
    return true;
}

void console_capture::stop()
{
    if (saved_stdout_ < 0)
        return;
    DosSleep(0);  // writes out the console
    ::dup2(saved_stdout_, 1);
    ::close(saved_stdout_);
    saved_stdout_ = -1;
}

std::string console_capture::shown()
{
    DosSleep(0);
    std::string text = all();
    std::string fresh = text.substr(std::min(shown_so_far_, text.size()));
    shown_so_far_ = text.size();
    return fresh;
}

std::string console_capture::all() const
{
    std::ifstream in(path_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_support
