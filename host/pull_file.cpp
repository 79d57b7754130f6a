#include "host/pull_file.h"

#include "host/transfer_exchange.h"

namespace tarvik_host {

pull_report pull_file(host_session& session, const pull_options& options)
{
    pull_report report;
    detail::exchange x(session, options, report);
    std::map<frame_id, unsigned> naks_to_give = options.nak;

    // Answers a frame with NAK; false when that was one too many.
    auto refuse = [&](frame_id id) {
        if (!x.put_byte(wire::nak, id))
            return false;
        if (++report.naks[id] > options.max_naks) {
            if (x.put_byte(wire::can, id))
                x.end(transfer_end::too_many_naks, id);
            return false;
        }
        return true;
    };

    auto run = [&] {
        if (options.send_command && !x.put("\xFF\x03", enq_point))
            return;
        if (!x.put_garbage(enq_point) || x.cancels_at(enq_point) || !x.put_byte(wire::enq, enq_point))
            return;

        if (!x.put_garbage(header_frame) || x.cancels_at(header_frame))
            return;
        for (;;) {
            if (!x.put_frame(header_frame, wire::soh, options.name))
                return;
            auto answer = x.await({wire::ack, wire::nak, wire::can}, header_frame);
            if (!answer)
                return;
            if (*answer == wire::ack)
                break;
            if (*answer == wire::can) {
                x.end(transfer_end::client_cancelled, header_frame);
                return;
            }
            if (++report.naks[header_frame] > options.max_naks) {
                if (x.put_byte(wire::can, header_frame))
                    x.end(transfer_end::too_many_naks, header_frame);
                return;
            }
        }

        for (unsigned number = 1;;) {
            frame_id next = data_frame(number);
            auto start = x.await({wire::stx, wire::etx, wire::can}, next);
            if (!start)
                return;
            if (*start == wire::can) {
                x.end(transfer_end::client_cancelled, next);
                return;
            }
            frame_id id = *start == wire::stx ? next : end_frame;
            auto length_bytes = x.read(2, id);
            if (!length_bytes)
                return;
            size_t length = static_cast<uint8_t>((*length_bytes)[0]) | static_cast<uint8_t>((*length_bytes)[1]) << 8;
            auto payload = x.read(length, id);
            if (!payload)
                return;
            auto sum = x.read(1, id);
            if (!sum)
                return;
            if (!x.put_garbage(id))
                return;
            if (static_cast<uint8_t>((*sum)[0]) != frame_checksum(*payload)) {
                ++report.bad_frames;
                if (!refuse(id))
                    return;
                continue;
            }
            if (x.cancels_at(id))
                return;
            // Looked up, not indexed: an entry for every frame would keep
            // memory in step with the file's size.
            if (auto nak = naks_to_give.find(id); nak != naks_to_give.end() && nak->second > 0) {
                --nak->second;
                if (!refuse(id))
                    return;
                continue;
            }
            if (id.kind == frame_kind::data) {
                if (options.max_bytes && report.data_bytes + payload->size() > *options.max_bytes) {
                    if (x.put_byte(wire::can, id))
                        x.end(transfer_end::too_large, id);
                    return;
                }
                if (options.store ? !options.store(*payload) : (report.data += *payload, false)) {
                    if (x.put_byte(wire::can, id))
                        x.end(transfer_end::file_failed, id);
                    return;
                }
                ++report.data_frames;
                report.data_bytes += payload->size();
                ++number;
                if (!x.put_byte(wire::ack, id))
                    return;
                continue;
            }
            report.end_text = *payload;
            auto size = parse_size_text(*payload);
            if (size && *size == report.data_bytes) {
                if (x.put_byte(wire::ack, end_frame))
                    x.end(transfer_end::acked, end_frame);
            } else if (x.put_byte(wire::can, end_frame)) {
                x.end(transfer_end::size_mismatch, end_frame);
            }
            return;
        }
    };
    run();
    x.finish();
    return report;
}

}  // namespace tarvik_host
