#include "known_hosts_config.h"

#include <cstdio>

#include "host_patterns.h"
#include "nettle_loader.h"

namespace {

// As deep as Includes nest before the rest is left out.
constexpr int INCLUDE_DEPTH = 16;

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The words of a line after its keyword: blank-separated, grouped by
// double or single quotes, a backslash taking the quote, blank or
// backslash after it as itself; an unquoted '#' starting a word ends the
// line. Nothing when a quote is left open.
std::optional<std::vector<std::string>> words_of(std::string_view text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && is_space(text[i]))
            ++i;
        if (i == text.size() || text[i] == '#')
            return words;
        std::string word;
        char quote = '\0';
        for (; i < text.size(); ++i) {
            char c = text[i];
            char next = i + 1 < text.size() ? text[i + 1] : '\0';
            if (c == '\\' && (next == '\'' || next == '"' || next == '\\' || (quote == '\0' && next == ' '))) {
                word += text[++i];
            } else if (quote != '\0') {
                if (c == quote)
                    quote = '\0';
                else
                    word += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (is_space(c)) {
                break;
            } else {
                word += c;
            }
        }
        if (quote != '\0')
            return std::nullopt;
        words.push_back(std::move(word));
    }
}

// Host: its whitespace-separated patterns against the name as given, case
// mattering; one negated pattern that matches and the block is off.
bool host_line_applies(const std::vector<std::string>& patterns, const std::string& host)
{
    bool named = false;
    for (const std::string& pattern : patterns) {
        if (!pattern_admits(host, pattern, false, &named))
            return false;
    }
    return named;
}

// HostName with %h (the name given) and %% replaced, as Match host sees it.
std::string host_name_now(const ssh_config_subject& subject, const ssh_config_reading& reading)
{
    if (!reading.host_name)
        return subject.host;
    std::string name;
    const std::string& written = *reading.host_name;
    for (std::size_t i = 0; i < written.size(); ++i) {
        if (written[i] == '%' && i + 1 < written.size() && (written[i + 1] == 'h' || written[i + 1] == '%')) {
            name += written[i + 1] == 'h' ? subject.host : "%";
            ++i;
        } else {
            name += written[i];
        }
    }
    return name;
}

// Every criterion must hold; "all" always does. Those that would run a
// command or need a second reading (exec, canonical, final) and unknown
// ones do not.
bool match_line_applies(const std::vector<std::string>& words, const ssh_config_subject& subject,
                        const ssh_config_reading& reading)
{
    if (words.empty())
        return false;
    bool applies = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string_view criterion = words[i];
        bool negated = criterion.starts_with('!');
        if (negated)
            criterion.remove_prefix(1);
        std::string name = lowercase(criterion);
        bool holds = false;
        if (name == "all") {
            holds = true;
        } else if (name == "canonical" || name == "final") {
            holds = false;
        } else if (i + 1 < words.size()) {
            const std::string& argument = words[++i];
            if (name == "host")
                holds = matches_list(lowercase(host_name_now(subject, reading)), argument, true);
            else if (name == "originalhost")
                holds = matches_list(lowercase(subject.host), argument, true);
            else if (name == "user")
                holds = matches_list(reading.user.value_or(subject.local_user), argument, false);
            else if (name == "localuser")
                holds = matches_list(subject.local_user, argument, false);
            else
                holds = false;
        }
        if (holds == negated)
            applies = false;
    }
    return applies;
}

void read_text(std::string_view text, const ssh_config_subject& subject, const config_includer& include,
               ssh_config_reading* reading, bool never, int depth)
{
    bool active = !never;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        std::size_t start = 0;
        while (start < line.size() && is_space(line[start]))
            ++start;
        std::size_t keyword_end = start;
        while (keyword_end < line.size() && !is_space(line[keyword_end]) && line[keyword_end] != '=')
            ++keyword_end;
        std::string keyword = lowercase(line.substr(start, keyword_end - start));
        if (keyword.empty() || keyword.front() == '#')
            continue;
        std::size_t rest = keyword_end;
        while (rest < line.size() && is_space(line[rest]))
            ++rest;
        if (rest < line.size() && line[rest] == '=')
            ++rest;
        std::optional<std::vector<std::string>> words = words_of(line.substr(rest));
        if (!words || words->empty())
            continue;

        if (keyword == "host") {
            active = !never && host_line_applies(*words, subject.host);
        } else if (keyword == "match") {
            active = !never && match_line_applies(*words, subject, *reading);
        } else if (keyword == "include") {
            if (depth >= INCLUDE_DEPTH)
                continue;
            for (const std::string& argument : *words) {
                for (const std::string& included : include(argument))
                    read_text(included, subject, include, reading, !active, depth + 1);
            }
        } else if (active) {
            const std::string& first = words->front();
            if (keyword == "hostname" && !reading->host_name)
                reading->host_name = first;
            else if (keyword == "user" && !reading->user)
                reading->user = first;
            else if (keyword == "hostkeyalias" && !reading->alias)
                reading->alias = first;
            else if (keyword == "userknownhostsfile" && !reading->user_files)
                reading->user_files = *words;
            else if (keyword == "globalknownhostsfile" && !reading->global_files)
                reading->global_files = *words;
            else if (keyword == "hostkeyalgorithms" && !reading->host_key_algorithms)
                reading->host_key_algorithms = first;
        }
    }
}

// %C: the SHA-1, in hex, of %l%h%p%r.
std::string connection_hash(const file_name_facts& facts)
{
    std::string joined = facts.local_host + facts.host + facts.port + facts.remote_user;
    sha1_ctx context{};
    nettle.sha1_init(&context);
    nettle.sha1_update(&context, joined.size(), reinterpret_cast<const uint8_t*>(joined.data()));
    uint8_t digest[SHA1_DIGEST_SIZE];
    nettle.sha1_digest(&context, sizeof digest, digest);
    std::string hex;
    char pair[3];
    for (uint8_t byte : digest) {
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

std::optional<std::string> token_value(char token, const file_name_facts& facts)
{
    switch (token) {
    case '%': return "%";
    case 'C': return connection_hash(facts);
    case 'd': return facts.home;
    case 'h': return facts.host;
    case 'i': return facts.uid;
    case 'k': return facts.alias.empty() ? facts.original_host : facts.alias;
    case 'L': return facts.local_host.substr(0, facts.local_host.find('.'));
    case 'l': return facts.local_host;
    case 'n': return facts.original_host;
    case 'p': return facts.port;
    case 'r': return facts.remote_user;
    case 'u': return facts.local_user;
    default: return std::nullopt;
    }
}

}  // namespace

void read_ssh_config(std::string_view text, const ssh_config_subject& subject, const config_includer& include,
                     ssh_config_reading* reading)
{
    read_text(text, subject, include, reading, false, 0);
}

std::optional<std::string> tilde_expanded(std::string_view written, const std::string& home)
{
    if (written == "~" || written.starts_with("~/"))
        return home + std::string(written.substr(1));
    if (written.starts_with('~'))
        return std::nullopt;
    return std::string(written);
}

std::optional<std::string> expanded_file_name(std::string_view written, const file_name_facts& facts,
                                              const std::function<std::optional<std::string>(const std::string&)>&
                                                  environment)
{
    std::optional<std::string> path = tilde_expanded(written, facts.home);
    if (!path)
        return std::nullopt;
    std::string name;
    for (std::size_t i = 0; i < path->size(); ++i) {
        char c = (*path)[i];
        if (c == '%') {
            if (i + 1 == path->size())
                return std::nullopt;
            std::optional<std::string> value = token_value((*path)[++i], facts);
            if (!value)
                return std::nullopt;
            name += *value;
        } else if (c == '$' && i + 1 < path->size() && (*path)[i + 1] == '{') {
            std::size_t close = path->find('}', i + 2);
            if (close == std::string::npos)
                return std::nullopt;
            std::optional<std::string> value = environment(path->substr(i + 2, close - i - 2));
            if (!value)
                return std::nullopt;
            name += *value;
            i = close;
        } else {
            name += c;
        }
    }
    return name;
}
