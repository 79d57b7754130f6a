#include "host/push_file.h"

#include "host/transfer_exchange.h"

#include <stdexcept>

namespace tarvik_host {

transfer_report push_file(host_session& session, const push_options& options)
{
    if (!options.pieces && options.frame_size == 0)
        throw std::invalid_argument("frame size 0");
    std::vector<std::string> pieces;
    if (options.pieces) {
        pieces = *options.pieces;
    } else if (!options.stream) {
        for (size_t at = 0; at < options.data.size(); at += options.frame_size)
            pieces.push_back(options.data.substr(at, options.frame_size));
    }
    uint64_t total = 0;
    for (const auto& piece : pieces)
        total += piece.size();

    transfer_report report;
    detail::exchange x(session, options, report);
    auto run = [&] {
        if (options.send_command && !x.put("\xFF\x02", enq_point))
            return;
        if (!x.put_garbage(enq_point) || x.cancels_at(enq_point))
            return;
        auto ready = x.await({wire::enq, wire::can}, enq_point);
        if (!ready)
            return;
        if (*ready == wire::can) {
            x.end(transfer_end::client_cancelled, enq_point);
            return;
        }
        if (!x.deliver(header_frame, wire::soh, options.name))
            return;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (!x.deliver(data_frame(static_cast<unsigned>(i + 1)), wire::stx, pieces[i]))
                return;
            ++report.data_frames;
            report.data_bytes += pieces[i].size();
        }
        if (options.stream) {
            std::string piece(options.frame_size, '\0');
            for (unsigned number = 1;; ++number) {
                options.stream->read(piece.data(), static_cast<std::streamsize>(piece.size()));
                auto got = static_cast<size_t>(options.stream->gcount());
                if (got == 0)
                    break;
                if (!x.deliver(data_frame(number), wire::stx, std::string_view(piece).substr(0, got)))
                    return;
                ++report.data_frames;
                report.data_bytes += got;
            }
            if (options.stream->bad()) {
                if (x.put_byte(wire::can, end_frame))
                    x.end(transfer_end::file_failed, end_frame);
                return;
            }
            total = report.data_bytes;
        }
        if (x.deliver(end_frame, wire::etx, options.end_text.value_or(std::to_string(total))))
            x.end(transfer_end::acked, end_frame);
    };
    run();
    x.finish();
    return report;
}

}  // namespace tarvik_host
