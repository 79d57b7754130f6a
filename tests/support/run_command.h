// Runs a tool to its end, as a test needs it run: standard input from
// /dev/null, standard output and standard error kept together, a bound on
// its time.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct command_result {
    int status = -1;  // exit status; -1 for a signal, a run past its time or a tool that could not start
    bool timed_out = false;
    std::string output;  // standard output and standard error together
};

struct command_options {
    std::map<std::string, std::string> environment;  // set on top of the base below
    // The base environment: the test's own, or with false only a PATH of
    // the system's folders.
    bool inherit_environment = true;
    std::filesystem::path working_directory;  // empty: the test's own
    // A whole tool run (a package build, say) may take longer than one wait.
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
};

// Runs a program (looked up in PATH when the name has no slash). A run past
// its time is killed.
command_result run_command(const std::vector<std::string>& arguments, const command_options& options = {});

// The path of a program in PATH, or nothing.
std::optional<std::string> find_tool(const std::string& name);

}  // namespace test_support
