// A record of the bytes that crossed a connection, in the order the host
// wrote and consumed them. Adjacent bytes of one direction share one entry.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik_host {

enum class direction { to_client, from_client };

struct transcript_entry {
    direction way;
    std::string bytes;
    bool operator==(const transcript_entry&) const = default;
};

class transcript {
public:
    // A point in the record, to take what came after it.
    struct mark {
        size_t entries = 0;
        size_t last_size = 0;
    };

    void add(direction way, std::string_view bytes);
    void clear() { entries_.clear(); }

    const std::vector<transcript_entry>& entries() const { return entries_; }
    std::string sent() const;      // everything the host wrote
    std::string received() const;  // everything the host consumed from the client

    mark here() const;
    transcript since(const mark& from) const;

private:
    std::vector<transcript_entry> entries_;
};

// Bytes shown for people: printable runs quoted, other bytes in hex,
// e.g. 01 03 00 "abc" 26.
std::string show_bytes(std::string_view bytes);
// One line per entry: "host> ..." or "client> ...". Entries longer than
// `limit` bytes are shown in part.
std::string show_transcript(const transcript& record, size_t limit = static_cast<size_t>(-1));

}  // namespace tarvik_host
