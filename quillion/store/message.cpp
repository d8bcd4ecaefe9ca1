/*
 * Builds Message records from 8-bit or UTF-16 text and converts them to and from the store
 * payload. Every constructor and ReadPayload end by calling DeriveType, so Type always follows
 * Text. WritePayload and ReadPayload walk the fields in the same order, and each checks the space
 * left before it touches a field.
 */
#include "quillion/store/message.h"

#include "quillion/store/record_frame.h"

#include <algorithm>

namespace mvr4::server::version_2_0 {

namespace frame = quillion::frame;

// Only the four named bytes pass through. Any other byte, 0 included, reads as unknown.
RecordOrigin OriginFromByte(std::uint8_t byte) {
    switch (static_cast<RecordOrigin>(byte)) {
    case RecordOrigin::data_sent:
    case RecordOrigin::data_received:
    case RecordOrigin::control_sent:
    case RecordOrigin::control_received:
        return static_cast<RecordOrigin>(byte);
    default:
        return RecordOrigin::unknown;
    }
}

Message::Message(std::uint8_t user_id, std::uint8_t connection_id, std::string_view text,
                 std::uint32_t reference, std::uint64_t creation_time,
                 std::uint64_t transmission_time)
    : user_id_(user_id), connection_id_(connection_id), text_(text), reference_(reference),
      creation_time_(creation_time), transmission_time_(transmission_time) {
    DeriveType();
}

Message::Message(std::uint8_t user_id, std::uint8_t connection_id, std::u16string_view text,
                 std::uint32_t reference, std::uint64_t creation_time,
                 std::uint64_t transmission_time)
    : user_id_(user_id), connection_id_(connection_id), reference_(reference),
      creation_time_(creation_time), transmission_time_(transmission_time) {
    text_.resize(text.size());
    std::transform(text.begin(), text.end(), text_.begin(),
                   [](char16_t unit) { return static_cast<char>(unit & 0xFF); });
    // The kind comes from the low bytes of the first two units, as for any 8-bit text.
    DeriveType();
}

std::size_t Message::WritePayload(std::span<std::uint8_t> out) const {
    std::size_t at = 0;
    // `at` never passes out.size(), so the subtraction cannot wrap.
    const auto fits = [&](std::size_t bytes) { return out.size() - at >= bytes; };
    if (fits(1)) {
        out[at++] = user_id_;
    }
    if (fits(1)) {
        out[at++] = connection_id_;
    }
    if (fits(4)) {
        frame::Put<std::uint32_t>(&out[at], reference_);
        at += 4;
    }
    // The length word and its text are written together or not at all, so a length is never left
    // without its bytes.
    if (fits(4 + text_.size())) {
        frame::Put<std::uint32_t>(&out[at], static_cast<std::uint32_t>(text_.size()));
        std::copy(text_.begin(), text_.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 4));
        at += 4 + text_.size();
    }
    if (fits(8)) {
        frame::Put<std::uint64_t>(&out[at], creation_time_);
        at += 8;
    }
    if (fits(8)) {
        frame::Put<std::uint64_t>(&out[at], transmission_time_);
        at += 8;
    }
    // The byte is left out when the origin is unknown, which matches PayloadLength counting it
    // only when known.
    if (origin_ != RecordOrigin::unknown && fits(1)) {
        out[at++] = static_cast<std::uint8_t>(origin_);
    }
    return at;
}

void Message::ReadPayload(std::span<const std::uint8_t> in) {
    std::size_t at = 0;
    const auto left = [&] { return in.size() - at; };
    if (left() >= 1) {
        user_id_ = in[at++];
    }
    if (left() >= 1) {
        connection_id_ = in[at++];
    }
    if (left() >= 4) {
        reference_ = frame::Get<std::uint32_t>(&in[at]);
        at += 4;
    }
    text_.clear();
    bool times = true;
    if (left() >= 4) {
        const auto length = frame::Get<std::uint32_t>(&in[at]);
        at += 4;
        // A length past the bytes left stops the read here. With 6 bytes left and a length of 10,
        // the text stays empty and both times keep their values.
        if (length <= left()) {
            text_.assign(reinterpret_cast<const char*>(&in[at]), length);
            at += length;
        } else {
            times = false;
        }
    }
    if (times && left() >= 8) {
        creation_time_ = frame::Get<std::uint64_t>(&in[at]);
        at += 8;
    }
    // The origin is reset before the reads, so a payload that ends before its transmission time
    // reads as unknown.
    origin_ = RecordOrigin::unknown;
    if (times && left() >= 8) {
        transmission_time_ = frame::Get<std::uint64_t>(&in[at]);
        at += 8;
        if (left() >= 1) {
            origin_ = OriginFromByte(in[at]);
        }
    }
    // The kind is taken from the text just read and is never read from the payload.
    DeriveType();
}

} // namespace mvr4::server::version_2_0
