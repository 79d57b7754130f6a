#include "host/xfer_report.h"

namespace tarvik_host {

const char* to_string(xfer_end end)
{
    switch (end) {
    case xfer_end::acked: return "acknowledged";
    case xfer_end::client_cancelled: return "cancelled by the client";
    case xfer_end::host_cancelled: return "cancelled by the host";
    case xfer_end::size_mismatch: return "size mismatch";
    case xfer_end::too_many_naks: return "too many NAKs";
    case xfer_end::too_much_noise: return "too many stray bytes";
    case xfer_end::timed_out: return "no answer in time";
    case xfer_end::client_closed: return "connection closed by the client";
    case xfer_end::host_cut: return "connection ended by the host";
    case xfer_end::failed: return "socket error";
    }
    return "?";
}

unsigned xfer_report::nak_count() const
{
    unsigned total = 0;
    for (const auto& [id, count] : naks)
        total += count;
    return total;
}

std::string describe(const xfer_report& report)
{
    std::string text = std::string(to_string(report.end)) + " at " + to_string(report.at) + "; " +
                       std::to_string(report.data_frames) + " data frames (" + std::to_string(report.data_bytes) +
                       " bytes), " + std::to_string(report.nak_count()) + " NAKs, " +
                       std::to_string(report.stray_bytes) + " stray bytes\n";
    text += show_transcript(report.log, 300);
    return text;
}

}  // namespace tarvik_host
