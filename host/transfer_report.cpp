#include "host/transfer_report.h"

namespace tarvik_host {

const char* to_string(transfer_end end)
{
    switch (end) {
    case transfer_end::acked: return "acknowledged";
    case transfer_end::client_cancelled: return "cancelled by the client";
    case transfer_end::host_cancelled: return "cancelled by the host";
    case transfer_end::size_mismatch: return "size mismatch";
    case transfer_end::too_many_naks: return "too many NAKs";
    case transfer_end::too_large: return "larger than the limit";
    case transfer_end::file_failed: return "the host's file failed";
    case transfer_end::too_much_noise: return "too many stray bytes";
    case transfer_end::timed_out: return "no answer in time";
    case transfer_end::client_closed: return "connection closed by the client";
    case transfer_end::host_cut: return "connection ended by the host";
    case transfer_end::failed: return "socket error";
    }
    return "?";
}

unsigned transfer_report::nak_count() const
{
    unsigned total = 0;
    for (const auto& [id, count] : naks)
        total += count;
    return total;
}

bool push_left_progress_line(const transfer_report& report)
{
    // The client shows its count after each data frame; a cancel from
    // either side comes with a message of its own on a line of its own.
    switch (report.end) {
    case transfer_end::client_cancelled:
    case transfer_end::host_cancelled:
    case transfer_end::too_many_naks:
    case transfer_end::file_failed:
        return false;
    default:
        return report.data_frames > 0;
    }
}

bool pull_left_progress_line(const pull_report& report)
{
    // The client shows its count after each acknowledged frame and before
    // its end frame, and tells nothing of a cancel that comes after.
    return report.data_frames > 0 || report.end_text.has_value() || report.at == end_frame;
}

std::string describe(const transfer_report& report)
{
    std::string text = std::string(to_string(report.end)) + " at " + to_string(report.at) + "; " +
                       std::to_string(report.data_frames) + " data frames (" + std::to_string(report.data_bytes) +
                       " bytes), " + std::to_string(report.nak_count()) + " NAKs, " +
                       std::to_string(report.stray_bytes) + " stray bytes\n";
    text += show_transcript(report.log, 300);
    return text;
}

}  // namespace tarvik_host
