#include "windows_programs.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace wine_tests {

namespace {

constexpr std::size_t FRAME_SIZE = 256;
constexpr auto BETWEEN_KEYS = std::chrono::milliseconds(30);

std::string syntax_of(const std::string& word)
{
    return "Syntax:  " + word + "  pipename\r\n\r\n" +
           " where:  \"pipename\" is in the format of \\\\SERVER\\PIPE\\pipename\r\n" + "\r\n\r\n";
}

}  // namespace

const windows_program& tarvik_exe()
{
    static const windows_program program{
        "tarvik.exe", "tarvik",
        "\r\nTARVIK version 1.01C\r\nTerminal client for named-pipe hosts, single-task edition\r\n\r\n",
        syntax_of("TARVIK"), true};
    return program;
}

const windows_program& tarvik2_exe()
{
    static const windows_program program{
        "tarvik2.exe", "tarvik2",
        "\r\nTARVIK2 version 1.00C\r\nTerminal client for named-pipe hosts, two-thread edition\r\n\r\n",
        syntax_of("TARVIK2"), false};
    return program;
}

std::string windows_program::renamed(const std::string& name) const
{
    std::string renamed = name;
    std::size_t last_slash = renamed.rfind('\\');
    renamed[renames_last_component && last_slash != std::string::npos ? last_slash + 1 : 0] = '$';
    return renamed;
}

std::string file_bytes(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    return bytes;
}

std::string receive_progress(const std::string& stored_as, std::size_t size)
{
    std::string shown = "\r\nReceiving \"" + stored_as + "\":\r\n\r\n\r\n";
    for (std::size_t total = FRAME_SIZE; total < size + FRAME_SIZE; total += FRAME_SIZE)
        shown += "Bytes Received: " + std::to_string(std::min(total, size)) + "\r";
    return shown;
}

std::string send_progress(std::size_t size)
{
    std::string shown;
    for (std::size_t total = FRAME_SIZE; total < size + FRAME_SIZE; total += FRAME_SIZE)
        shown += "Bytes Sent: " + std::to_string(std::min(total, size)) + "\r";
    return shown + "Bytes Sent: " + std::to_string(size) + "\r";  // the read at the end
}

void type_keys(test_support::program_run& client, const std::vector<typed_key>& keys)
{
    for (const typed_key& key : keys) {
        client.type(key.bytes);
        std::this_thread::sleep_for(BETWEEN_KEYS);
    }
}

}  // namespace wine_tests
