#include "host/transfer_exchange.h"

namespace tarvik_host::detail {

exchange::exchange(host_session& session, const transfer_options& options, transfer_report& report)
    : session_(session), options_(options), report_(report), start_(session.record().here())
{
    if (options_.end_after)
        session_.end_after(*options_.end_after, options_.end_how);
}

void exchange::end(transfer_end how, frame_id at)
{
    if (ended_)
        return;
    ended_ = true;
    report_.end = how;
    report_.at = at;
}

void exchange::end_for(io_status status, frame_id at)
{
    switch (status) {
    case io_status::timeout: end(transfer_end::timed_out, at); break;
    case io_status::peer_closed: end(transfer_end::client_closed, at); break;
    case io_status::host_closed: end(transfer_end::host_cut, at); break;
    default: end(transfer_end::failed, at); break;
    }
}

bool exchange::put(std::string_view bytes, frame_id at)
{
    if (ended_)
        return false;
    if (!session_.write(bytes)) {
        end_for(session_.last_write_status(), at);
        return false;
    }
    if (!session_.is_open()) {  // the cut fell right after these bytes
        end(transfer_end::host_cut, at);
        return false;
    }
    return true;
}

bool exchange::put_byte(uint8_t byte, frame_id at)
{
    char c = static_cast<char>(byte);
    return put(std::string_view(&c, 1), at);
}

bool exchange::put_garbage(frame_id at)
{
    auto found = options_.garbage_before.find(at);
    if (found == options_.garbage_before.end() || !garbage_done_.insert(at).second)
        return !ended_;
    return put(found->second, at);
}

bool exchange::put_frame(frame_id id, uint8_t type, std::string_view payload)
{
    if (id != sending_) {
        sending_ = id;
        sends_ = 0;
    }
    unsigned earlier = sends_++;
    raw_frame frame{type, std::nullopt, std::string(payload), std::nullopt};
    auto replaced = options_.replace.find(id);
    if (earlier == 0 && replaced != options_.replace.end()) {
        const frame_override& with = replaced->second;
        if (with.type)
            frame.type = *with.type;
        if (with.payload)
            frame.payload = *with.payload;
        if (with.length)
            frame.length = *with.length;
        else if (frame.payload.size() > 0xFFFF)
            frame.length = static_cast<uint16_t>(frame.payload.size());
        frame.checksum = with.checksum;
    }
    auto corrupt = options_.corrupt.find(id);
    if (corrupt != options_.corrupt.end() && earlier < corrupt->second)
        frame.checksum = static_cast<uint8_t>(frame.checksum.value_or(frame_checksum(frame.payload)) + 1);
    return put(encode_frame(frame), id);
}

bool exchange::cancels_at(frame_id at)
{
    if (ended_ || options_.cancel_at != at)
        return false;
    if (put_byte(wire::can, at))
        end(transfer_end::host_cancelled, at);
    return true;
}

std::optional<uint8_t> exchange::await(std::initializer_list<uint8_t> wanted, frame_id at)
{
    if (ended_)
        return std::nullopt;
    size_t stray = 0;
    for (;;) {
        byte_read got = session_.read_byte(options_.answer_timeout);
        if (!got.ok()) {
            end_for(got.status, at);
            return std::nullopt;
        }
        for (uint8_t w : wanted)
            if (got.value == w)
                return got.value;
        ++report_.stray_bytes;
        if (++stray > options_.max_stray) {
            end(transfer_end::too_much_noise, at);
            return std::nullopt;
        }
    }
}

std::optional<std::string> exchange::read(size_t count, frame_id at)
{
    if (ended_)
        return std::nullopt;
    bytes_read got = session_.read_exact(count, options_.answer_timeout);
    if (got.bytes.size() < count) {
        end_for(got.status, at);
        return std::nullopt;
    }
    return std::move(got.bytes);
}

void exchange::finish()
{
    session_.cancel_end_after();
    report_.log = session_.record().since(start_);
}

bool exchange::deliver(frame_id id, uint8_t type, std::string_view payload)
{
    if (!put_garbage(id) || cancels_at(id))
        return false;
    for (;;) {
        if (!put_frame(id, type, payload))
            return false;
        auto answer = await({wire::ack, wire::nak, wire::can}, id);
        if (!answer)
            return false;
        if (*answer == wire::ack)
            return true;
        if (*answer == wire::can) {
            end(transfer_end::client_cancelled, id);
            return false;
        }
        if (++report_.naks[id] > options_.max_naks) {
            if (put_byte(wire::can, id))
                end(transfer_end::too_many_naks, id);
            return false;
        }
    }
}

}  // namespace tarvik_host::detail
