// known_hosts files read as ssh reads them, and what they say about the key
// a server showed. Each line is
//   [@revoked|@cert-authority] HOSTS TYPE BASE64-KEY [COMMENT]
// where HOSTS is either comma-separated patterns ('*', '?', a leading '!'
// to exclude; "[name]:port" for a port other than 22) or one hashed name,
// |1|base64 salt|base64 HMAC-SHA1 of the name keyed with the salt. Blank
// lines, '#' comments and lines that cannot be read are skipped. Pure code
// but for nettle (base64 and HMAC-SHA1), which must be loaded first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class host_key_verdict {
    known,           // a line for the host holds this key
    revoked,         // a @revoked line for the host holds it, whatever other lines say
    changed,         // lines for the host hold other keys of this key's type
    other_types,     // lines for the host hold keys of other types only
    authority_only,  // only @cert-authority lines name the host
    certificate,     // the server showed a host certificate, which is not checked here
    unknown,         // no line names the host
};

// The name a host is known by: "host" on port 22, "[host]:port" on any
// other, lowercased as ssh looks it up.
std::string known_hosts_name(std::string_view host, unsigned port);

// Whether the hosts field of a line names `name` (lowercase).
bool hosts_field_names(std::string_view field, std::string_view name);

// What the files' `texts` say about the server key `blob` (its SSH wire
// form: the type as a string, then the key) for the host known as `name`.
host_key_verdict check_host_key(std::string_view name, std::string_view blob, const std::vector<std::string>& texts);

// The verdict for a server at `host` (its name after HostName) and `port`,
// or known by `alias` when that is not empty, as ssh gives it: its key
// under known_hosts_name(host, port); for a port other than 22 and no
// alias, where no line gives that name a key, the bare host's verdict when
// it knows or revokes the key (ssh accepts a key known without the port).
host_key_verdict check_server_key(std::string_view host, unsigned port, std::string_view alias, std::string_view blob,
                                  const std::vector<std::string>& texts);

// The key types of the lines without a marker that name the host known as
// `name`, in the files' order, each once.
std::vector<std::string> key_types_listed(std::string_view name, const std::vector<std::string>& texts);

// The key types listed for a server, looked up as check_server_key looks
// up its key (for a port other than 22 with none listed, the bare host's).
std::vector<std::string> server_key_types(std::string_view host, unsigned port, std::string_view alias,
                                          const std::vector<std::string>& texts);

// The bytes that standard base64 `text` stands for; nothing when it is
// not base64.
std::optional<std::string> base64_decoded(std::string_view text);
