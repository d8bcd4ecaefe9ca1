#pragma once
// One record of the trader message log: a message to or from the FIX client as the day's
// file holds it (little-endian, packed): connection (16 bits), kind (32), type (32),
// MsgSeqNum (32), value (32), create time (64), transmit time (64), text length (32) and
// the tag=value text. The log tool reads the same layout.
#include <cstdint>
#include <span>
#include <string>

namespace mvr::trader {

enum class LogKind : std::uint32_t {
    filler = 1, // the place of a record whose writer died; never a message
    input = 2,
    output = 4,
};

struct TraderLogRecord {
    static constexpr std::size_t kFixedPayload = 38;
    static constexpr std::uint16_t kNoConnection = 0xFFFF;

    std::uint16_t connection = kNoConnection;
    std::uint32_t kind = 0;
    std::int32_t type = 0;
    std::uint32_t seq = 0;
    std::uint32_t value = 0;
    std::uint64_t create_time = 0;
    std::uint64_t transmit_time = 0;
    std::string text;

    static TraderLogRecord Filler() {
        TraderLogRecord filler;
        filler.kind = static_cast<std::uint32_t>(LogKind::filler);
        return filler;
    }

    std::uint64_t PayloadLength() const { return kFixedPayload + text.size(); }
    std::size_t WritePayload(std::span<std::uint8_t> out) const;
    // Takes the text only when the payload holds it whole.
    void ReadPayload(std::span<const std::uint8_t> in);
};

} // namespace mvr::trader
