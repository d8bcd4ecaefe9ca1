#pragma once
// The record of the oldest data logs: user id, connection id, reference, the text and
// one OLE automation date in place of the two times. Nothing of ours writes it any more;
// logsift reads it.
#include <cstdint>
#include <span>
#include <string>

namespace logsift {

class LegacyMessage {
public:
    std::uint8_t UserId() const { return user_id_; }
    std::uint8_t ConnectionId() const { return connection_id_; }
    std::uint32_t Reference() const { return reference_; }
    const std::string& Text() const { return text_; }
    double Date() const { return date_; }
    // The exchange message kind of the text (0 when it has none).
    std::int32_t Kind() const;

    std::uint64_t PayloadLength() const { return 18 + text_.size(); }
    std::size_t WritePayload(std::span<std::uint8_t> out) const;
    // Reads each field only while the payload holds it whole; a text length beyond what
    // is left leaves the text empty and the date unread.
    void ReadPayload(std::span<const std::uint8_t> in);

private:
    std::uint8_t user_id_ = ' ';
    std::uint8_t connection_id_ = 5;
    std::uint32_t reference_ = 0;
    std::string text_;
    double date_ = 0;
};

} // namespace logsift
