#include "host/serve_request.h"

namespace tarvik_host {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string last_component(const std::string& path)
{
    size_t cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::optional<std::vector<std::string>> request_fields(std::string_view line)
{
    std::vector<std::string> fields;
    size_t i = 0;
    for (;;) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        if (i == line.size())
            return fields;
        std::string field;
        while (i < line.size() && !is_blank(line[i])) {
            if (line[i] != '"') {
                field += line[i++];
                continue;
            }
            ++i;
            for (;;) {
                if (i == line.size())
                    return std::nullopt;
                char c = line[i++];
                if (c == '"')
                    break;
                if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\'))
                    c = line[i++];
                field += c;
            }
        }
        fields.push_back(std::move(field));
    }
}

std::optional<serve_request> parse_request(std::string_view line, std::string& problem)
{
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    auto fields = request_fields(line);
    if (!fields) {
        problem = "unclosed quote";
        return std::nullopt;
    }
    if (fields->empty()) {
        problem = "empty request";
        return std::nullopt;
    }
    const std::string& verb = (*fields)[0];
    size_t count = fields->size() - 1;
    serve_request request;
    if (verb == "push") {
        if (count < 1 || count > 2) {
            problem = "push takes FILE [NAME]";
            return std::nullopt;
        }
        request.verb = serve_verb::push;
        request.host_file = (*fields)[1];
        request.client_name = count == 2 ? (*fields)[2] : last_component(request.host_file);
    } else if (verb == "pull") {
        if (count != 2) {
            problem = "pull takes NAME FILE";
            return std::nullopt;
        }
        request.verb = serve_verb::pull;
        request.client_name = (*fields)[1];
        request.host_file = (*fields)[2];
    } else {
        problem = "unknown request " + verb;
        return std::nullopt;
    }
    if (request.host_file.empty() || request.client_name.empty()) {
        problem = "empty file name";
        return std::nullopt;
    }
    return request;
}

std::string answer_ok(uint64_t bytes) { return "ok " + std::to_string(bytes) + "\n"; }

std::string answer_error(std::string_view reason)
{
    std::string line = "error ";
    for (char c : reason)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    return line + "\n";
}

}  // namespace tarvik_host
