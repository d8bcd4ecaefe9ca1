/*
 * Encodes and decodes a log record's payload at the fixed byte offsets of the packed layout,
 * copying each field with memcpy in host byte order; the text follows the 38 fixed bytes.
 */
#include "components/trader-gateway/trader_log_record.h"

#include <cstring>

namespace mvr::trader {
namespace {

// Copying through memcpy lets fields sit at unaligned offsets such as 2 or 6.
template <class T> void Put(std::span<std::uint8_t> out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}
template <class T> T Get(std::span<const std::uint8_t> in, std::size_t at) {
    T value;
    std::memcpy(&value, in.data() + at, sizeof value);
    return value;
}

} // namespace

std::size_t TraderLogRecord::WritePayload(std::span<std::uint8_t> out) const {
    // A buffer too short gets nothing written and a result of 0.
    if (out.size() < PayloadLength())
        return 0;
    Put(out, 0, connection);
    Put(out, 2, kind);
    Put(out, 6, type);
    Put(out, 10, seq);
    Put(out, 14, value);
    Put(out, 18, create_time);
    Put(out, 26, transmit_time);
    Put(out, 34, static_cast<std::uint32_t>(text.size()));
    // The text starts at byte 38, after the 4-byte length at 34.
    std::memcpy(out.data() + kFixedPayload, text.data(), text.size());
    return PayloadLength();
}

void TraderLogRecord::ReadPayload(std::span<const std::uint8_t> in) {
    // Cleared first, so a payload under 38 bytes leaves the other fields unchanged and the text
    // empty.
    text.clear();
    if (in.size() < kFixedPayload)
        return;
    connection = Get<std::uint16_t>(in, 0);
    kind = Get<std::uint32_t>(in, 2);
    type = Get<std::int32_t>(in, 6);
    seq = Get<std::uint32_t>(in, 10);
    value = Get<std::uint32_t>(in, 14);
    create_time = Get<std::uint64_t>(in, 18);
    transmit_time = Get<std::uint64_t>(in, 26);
    const auto length = Get<std::uint32_t>(in, 34);
    // Comparing against the bytes left avoids an overflow in the sum. For example, a 50-byte
    // payload accepts lengths up to 12.
    if (length <= in.size() - kFixedPayload)
        text.assign(reinterpret_cast<const char*>(in.data() + kFixedPayload), length);
}

} // namespace mvr::trader
