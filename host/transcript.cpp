#include "host/transcript.h"

#include <cstdio>

namespace tarvik_host {

void transcript::add(direction way, std::string_view bytes)
{
    if (bytes.empty())
        return;
    if (!entries_.empty() && entries_.back().way == way)
        entries_.back().bytes.append(bytes);
    else
        entries_.push_back({way, std::string(bytes)});
}

std::string transcript::sent() const
{
    std::string all;
    for (const auto& entry : entries_)
        if (entry.way == direction::to_client)
            all += entry.bytes;
    return all;
}

std::string transcript::received() const
{
    std::string all;
    for (const auto& entry : entries_)
        if (entry.way == direction::from_client)
            all += entry.bytes;
    return all;
}

transcript::mark transcript::here() const
{
    if (entries_.empty())
        return {};
    return {entries_.size(), entries_.back().bytes.size()};
}

transcript transcript::since(const mark& from) const
{
    transcript part;
    if (from.entries == 0) {
        part.entries_ = entries_;
        return part;
    }
    const auto& last = entries_[from.entries - 1];
    part.add(last.way, std::string_view(last.bytes).substr(from.last_size));
    for (size_t i = from.entries; i < entries_.size(); ++i)
        part.add(entries_[i].way, entries_[i].bytes);
    return part;
}

std::string show_bytes(std::string_view bytes)
{
    std::string text;
    bool quoted = false;
    for (unsigned char c : bytes) {
        bool printable = c >= 0x20 && c < 0x7F && c != '"';
        if (printable != quoted) {
            if (quoted)
                text += '"';
            if (!text.empty())
                text += ' ';
            if (printable)
                text += '"';
            quoted = printable;
        } else if (!printable && !text.empty()) {
            text += ' ';
        }
        if (printable) {
            text += static_cast<char>(c);
        } else {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02X", c);
            text += hex;
        }
    }
    if (quoted)
        text += '"';
    return text;
}

std::string show_transcript(const transcript& record, size_t limit)
{
    std::string text;
    for (const auto& entry : record.entries()) {
        text += entry.way == direction::to_client ? "host> " : "client> ";
        text += show_bytes(std::string_view(entry.bytes).substr(0, limit));
        if (entry.bytes.size() > limit)
            text += " ... (" + std::to_string(entry.bytes.size()) + " bytes in all)";
        text += '\n';
    }
    return text;
}

}  // namespace tarvik_host
