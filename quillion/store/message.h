#pragma once
// The stored message record: every message the gateway keeps (a data message sent to or
// received from the exchange, or a session control message it stores) travels as one
// Message, and its payload is what the data log holds between the parentheses.
//
// Payload, little-endian: user id (1), connection id (1), reference (u32), text length n
// (u32), the n text bytes, creation time (u64 FILETIME), transmission time (u64 FILETIME),
// and, when the record says how it was kept, one origin byte. Readers that know nothing of
// the origin byte ignore it; records without it read as before, origin unknown.
#include "interfaces/exchange_kind.h"
#include "quillion/store/message_kinds.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mvr4::server::version_2_0 {

// How the gateway came to keep a record: sent to or received from the exchange, a data or
// a session control message. The text's first letters cannot say it (the exchange may send
// any text); records kept before the origin was stored say nothing.
enum class RecordOrigin : std::uint8_t {
    unknown = 0,
    data_sent = 'S',
    data_received = 'R',
    control_sent = 'O',
    control_received = 'I',
};
// The origin a byte names; unknown for any byte that names none.
RecordOrigin OriginFromByte(std::uint8_t byte);

class Message {
public:
    static constexpr std::uint8_t kNoConnection = 5; // belongs to no connection
    static constexpr std::size_t kFixedPayload = 26; // payload bytes besides the text
    static constexpr std::uint8_t kAllBrokers = '?';
    static constexpr std::uint8_t kControlUser = '@';

    Message() = default;
    // The text is kept whole, a NUL in it included: it is the text as exchanged.
    Message(std::uint8_t user_id, std::uint8_t connection_id, std::string_view text,
            std::uint32_t reference, std::uint64_t creation_time, std::uint64_t transmission_time);
    // Each UTF-16 unit is kept as its low byte; the text is kept whole.
    Message(std::uint8_t user_id, std::uint8_t connection_id, std::u16string_view text,
            std::uint32_t reference, std::uint64_t creation_time, std::uint64_t transmission_time);
    // Null-terminated texts; a null pointer (a null BSTR among them) is the empty text.
    Message(std::uint8_t user_id, std::uint8_t connection_id, const char* text,
            std::uint32_t reference, std::uint64_t creation_time, std::uint64_t transmission_time)
        : Message(user_id, connection_id, text ? std::string_view(text) : std::string_view(),
                  reference, creation_time, transmission_time) {}
    Message(std::uint8_t user_id, std::uint8_t connection_id, const char16_t* text,
            std::uint32_t reference, std::uint64_t creation_time, std::uint64_t transmission_time)
        : Message(user_id, connection_id, text ? std::u16string_view(text) : std::u16string_view(),
                  reference, creation_time, transmission_time) {}

    std::uint8_t UserId() const { return user_id_; }
    std::uint8_t ConnectionId() const { return connection_id_; }
    // The ExchangeMessageKind of the text; never stored, always derived from the text.
    std::int32_t Type() const { return type_; }
    const std::string& Text() const { return text_; }
    std::uint32_t Reference() const { return reference_; }
    std::uint64_t CreationTime() const { return creation_time_; }
    std::uint64_t TransmissionTime() const { return transmission_time_; }
    RecordOrigin Origin() const { return origin_; }
    Message& SetOrigin(RecordOrigin origin) {
        origin_ = origin;
        return *this;
    }

    std::uint64_t PayloadLength() const {
        return text_.size() + kFixedPayload + (origin_ == RecordOrigin::unknown ? 0 : 1);
    }
    // Writes the fields in payload order, each only when the space left holds it whole
    // (the text with its length as one unit), the origin byte only when it is known;
    // returns the bytes written.
    std::size_t WritePayload(std::span<std::uint8_t> out) const;
    // Reads the fields in payload order, each only when the bytes left hold it whole. A
    // field not read keeps its value, except the text, which becomes empty; a text length
    // beyond the bytes left leaves the text empty and both times as they were. The origin is
    // the byte after the times when it is one of the known values, else unknown; bytes after
    // it are not read.
    void ReadPayload(std::span<const std::uint8_t> in);

    friend bool operator==(const Message&, const Message&) = default;

private:
    void DeriveType() { type_ = MessageKindOfText(std::string_view(text_)); }

    std::uint8_t user_id_ = ' ';
    std::uint8_t connection_id_ = kNoConnection;
    std::int32_t type_ = UNKNOWN_EXCHANGE_KIND;
    std::string text_;
    std::uint32_t reference_ = 0;
    std::uint64_t creation_time_ = 0;
    std::uint64_t transmission_time_ = 0;
    RecordOrigin origin_ = RecordOrigin::unknown;
};

} // namespace mvr4::server::version_2_0
