// The requests a command run by `tarvik-host serve` writes to its request
// descriptor, one line each, and the answer lines it reads back.
//
//   push FILE [NAME]   send the host's FILE to the client, which stores it as
//                      NAME (default: FILE's last component)
//   pull NAME FILE     fetch the client's file NAME into the host's FILE
//
// Fields are separated by blanks. A field in double quotes may hold blanks;
// inside the quotes \" is a quote and \\ a backslash. Outside quotes a
// backslash is an ordinary character, so DOS names need no quoting.
// The answer is "ok BYTES" or "error REASON".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_host {

enum class serve_verb { push, pull };

struct serve_request {
    serve_verb verb = serve_verb::push;
    std::string host_file;    // the file on the host's side
    std::string client_name;  // the name the client sees
};

// The fields of a line; nothing when a quote is left open.
std::optional<std::vector<std::string>> request_fields(std::string_view line);

// A request, or the reason it is not one (in `problem`).
std::optional<serve_request> parse_request(std::string_view line, std::string& problem);

std::string answer_ok(uint64_t bytes);
std::string answer_error(std::string_view reason);

}  // namespace tarvik_host
