#pragma once
// The two trader log formats: the older sequential file (a header of three numbers, then
// records of UTF-16 text) and the gateway trader's message log (records of the store).
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace logsift {

struct LegacyTraderRecord {
    std::int32_t type = 0;       // MessageType
    std::uint32_t direction = 0; // 4 in, 8 out; others internal
    std::uint16_t time[8] = {};  // year, month, day of week, day, hour, minute, second, ms
    std::u16string text;
};

// Reads one header value; false at a short read.
bool ReadHeaderValue(std::FILE* file, std::uint32_t& value);
// Reads one record; nullopt at a short read. The text's length is a 16-bit count, so a
// record holds at most 65,535 units.
std::optional<LegacyTraderRecord> ReadLegacyTraderRecord(std::FILE* file);

// The gateway trader's message log record.
class TraderRecord {
public:
    static constexpr std::size_t kFixedPayload = 38;

    std::int16_t Connection() const { return connection_; }
    std::uint32_t Kind() const { return kind_; } // 2 input, 4 output
    std::int32_t Type() const { return type_; }
    std::uint64_t TransmitTime() const { return transmit_time_; }
    const std::string& Text() const { return text_; }
    // A record that fills the place of one never written: nothing in it.
    bool IsFiller() const { return kind_ == 0 && type_ == 0 && text_.empty(); }

    std::uint64_t PayloadLength() const { return kFixedPayload + text_.size(); }
    std::size_t WritePayload(std::span<std::uint8_t> out) const;
    // Reads the fixed part and the text only when the payload holds them whole.
    void ReadPayload(std::span<const std::uint8_t> in);

    // For building records in tests.
    static TraderRecord Make(std::int16_t connection, std::uint32_t kind, std::int32_t type,
                             std::uint32_t seq, std::uint64_t transmit_time, std::string text);

private:
    std::int16_t connection_ = 0;
    std::uint32_t kind_ = 0;
    std::int32_t type_ = 0;
    std::uint32_t seq_ = 0;
    std::uint32_t value_ = 0;
    std::uint64_t create_time_ = 0;
    std::uint64_t transmit_time_ = 0;
    std::string text_;
};

// The text with its MsgType and sequence number fields first and every SOH shown as '#'.
std::string RearrangeTraderText(std::string_view text, std::int32_t type);

// The first sequence number field (SOH "34=" digits) of a record's text; 0 when none.
std::uint32_t SequenceNumberOf(std::u16string_view text);

} // namespace logsift
