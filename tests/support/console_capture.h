// The console of client routines that run inside a test: standard output
// goes to a file from start() to stop(), so that what the client showed can
// be read back and checked.
#pragma once

#include <cstddef>
#include <string>

namespace test_support {

class console_capture {
public:
    // Standard output into a new file at path; false when it cannot be made.
    bool start(const std::string& path);
    // Writes out what the console holds and puts standard output back.
    void stop();

    // What the console showed since the last call.
    std::string shown();
    // Everything it showed.
    std::string all() const;

private:
    std::string path_;
    int saved_stdout_ = -1;
    std::size_t shown_so_far_ = 0;
};

}  // namespace test_support
