/*
 * Packs and unpacks the payload of the legacy record in host byte order. The user id is at byte 0,
 * the connection id at 1, the reference at 2 and the text length at 6. The text starts at 10, and
 * an 8-byte date follows it.
 */
#include "tools/logsift/legacy_message.h"

#include "interfaces/exchange_kind.h"

#include <cstring>

namespace logsift {

namespace {
// memcpy reads and writes at any offset without alignment needs.
template <class T> T Get(std::span<const std::uint8_t> in, std::size_t at) {
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}
template <class T> void Put(std::span<std::uint8_t> out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}
} // namespace

std::int32_t LegacyMessage::Kind() const {
    return MessageKindOfText(std::string_view(text_));
}

std::size_t LegacyMessage::WritePayload(std::span<std::uint8_t> out) const {
    // A buffer that is too small gets nothing and 0 is returned; a text "ab" needs 20 bytes, with
    // the date at offset 12.
    if (out.size() < PayloadLength()) {
        return 0;
    }
    out[0] = user_id_;
    out[1] = connection_id_;
    Put(out, 2, reference_);
    Put(out, 6, static_cast<std::uint32_t>(text_.size()));
    std::memcpy(out.data() + 10, text_.data(), text_.size());
    Put(out, 10 + text_.size(), date_);
    return PayloadLength();
}

void LegacyMessage::ReadPayload(std::span<const std::uint8_t> in) {
    // Only the text is reset; any field the payload is too short to hold keeps its previous value.
    text_.clear();
    std::size_t at = 0;
    if (in.size() - at < 1) {
        return;
    }
    user_id_ = in[at++];
    if (in.size() - at < 1) {
        return;
    }
    connection_id_ = in[at++];
    if (in.size() - at < 4) {
        return;
    }
    reference_ = Get<std::uint32_t>(in, at);
    at += 4;
    if (in.size() - at < 4) {
        return;
    }
    const auto length = Get<std::uint32_t>(in, at);
    at += 4;
    // The length is compared against what remains instead of being added to at, so a huge length
    // cannot overflow.
    if (length > in.size() - at) {
        return; // a length beyond the record: no text, no date
    }
    text_.assign(reinterpret_cast<const char*>(in.data() + at), length);
    at += length;
    if (in.size() - at < 8) {
        return;
    }
    date_ = Get<double>(in, at);
}

} // namespace logsift
