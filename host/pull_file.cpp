#include "host/pull_file.h"

#include "host/transfer_exchange.h"

namespace tarvik_host {

namespace {

// A frame as the client sent it, its checksum not yet looked at.
struct arrived_frame {
    frame_id id;
    std::string payload;
    uint8_t sum = 0;
};

// One pull, phase by phase: the request and ENQ, the header frame, then the
// client's frames until its end frame.
class pull_run {
public:
    pull_run(host_session& session, const pull_options& options, pull_report& report)
        : options_(options), report_(report), x_(session, options, report), naks_to_give_(options.nak)
    {
    }

    void run()
    {
        if (ask() && x_.deliver(header_frame, wire::soh, options_.name))
            receive_frames();
        x_.finish();
    }

private:
    // 0xFF 0x03 (when the options send it), then ENQ; false once the
    // exchange ended.
    bool ask()
    {
        if (options_.send_command && !x_.put("\xFF\x03", enq_point))
            return false;
        return x_.put_garbage(enq_point) && !x_.cancels_at(enq_point) && x_.put_byte(wire::enq, enq_point);
    }

    void receive_frames()
    {
        for (unsigned number = 1;;) {
            auto frame = read_frame(data_frame(number));
            if (!frame)
                return;
            if (frame->sum != frame_checksum(frame->payload)) {
                ++report_.bad_frames;
                if (!refuse(frame->id))
                    return;
                continue;
            }
            if (x_.cancels_at(frame->id))
                return;
            // Looked up, not indexed: an entry for every frame would keep
            // memory in step with the file's size.
            if (auto nak = naks_to_give_.find(frame->id); nak != naks_to_give_.end() && nak->second > 0) {
                --nak->second;
                if (!refuse(frame->id))
                    return;
                continue;
            }
            if (frame->id.kind != frame_kind::data) {
                take_end(frame->payload);
                return;
            }
            if (!take_data(frame->id, frame->payload))
                return;
            ++number;
        }
    }

    // The next frame: data frame `next` or the end frame; nothing when the
    // client cancelled or the exchange ended otherwise.
    std::optional<arrived_frame> read_frame(frame_id next)
    {
        auto start = x_.await({wire::stx, wire::etx, wire::can}, next);
        if (!start)
            return std::nullopt;
        if (*start == wire::can) {
            x_.end(transfer_end::client_cancelled, next);
            return std::nullopt;
        }
        arrived_frame frame;
        frame.id = *start == wire::stx ? next : end_frame;
        auto length_bytes = x_.read(2, frame.id);
        if (!length_bytes)
            return std::nullopt;
        size_t length = static_cast<uint8_t>((*length_bytes)[0]) | static_cast<uint8_t>((*length_bytes)[1]) << 8;
        auto payload = x_.read(length, frame.id);
        if (!payload)
            return std::nullopt;
        auto sum = x_.read(1, frame.id);
        if (!sum)
            return std::nullopt;
        if (!x_.put_garbage(frame.id))
            return std::nullopt;
        frame.payload = std::move(*payload);
        frame.sum = static_cast<uint8_t>((*sum)[0]);
        return frame;
    }

    // Answers a frame with NAK; false when that was one too many.
    bool refuse(frame_id id)
    {
        if (!x_.put_byte(wire::nak, id))
            return false;
        if (++report_.naks[id] > options_.max_naks) {
            if (x_.put_byte(wire::can, id))
                x_.end(transfer_end::too_many_naks, id);
            return false;
        }
        return true;
    }

    // A good data frame: stored (or CAN past max_bytes or when the store
    // fails) and answered ACK; false once the exchange ended.
    bool take_data(frame_id id, const std::string& payload)
    {
        if (options_.max_bytes && report_.data_bytes + payload.size() > *options_.max_bytes) {
            if (x_.put_byte(wire::can, id))
                x_.end(transfer_end::too_large, id);
            return false;
        }
        if (options_.store ? !options_.store(payload) : (report_.data += payload, false)) {
            if (x_.put_byte(wire::can, id))
                x_.end(transfer_end::file_failed, id);
            return false;
        }
        ++report_.data_frames;
        report_.data_bytes += payload.size();
        return x_.put_byte(wire::ack, id);
    }

    // The end frame: ACK when the size it gives is what arrived, else CAN.
    void take_end(const std::string& payload)
    {
        report_.end_text = payload;
        auto size = parse_size_text(payload);
        if (size && *size == report_.data_bytes) {
            if (x_.put_byte(wire::ack, end_frame))
                x_.end(transfer_end::acked, end_frame);
        } else if (x_.put_byte(wire::can, end_frame)) {
            x_.end(transfer_end::size_mismatch, end_frame);
        }
    }

    const pull_options& options_;
    pull_report& report_;
    detail::exchange x_;
    std::map<frame_id, unsigned> naks_to_give_;
};

}  // namespace

pull_report pull_file(host_session& session, const pull_options& options)
{
    pull_report report;
    pull_run(session, options, report).run();
    return report;
}

}  // namespace tarvik_host
