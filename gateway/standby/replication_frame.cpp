#include "gateway/standby/replication_frame.h"

namespace mvr4::server::backup {
namespace {

template <class T> void PutLittle(std::string& out, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xFF));
}

template <class T> T GetLittle(std::span<const std::uint8_t> bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<std::uint64_t>(bytes[at + i]) << (8 * i);
    return static_cast<T>(value);
}

} // namespace

std::string EncodeFrame(const FrameHeader& header, std::string_view text) {
    std::string out;
    out.reserve(kFrameHeaderSize + text.size());
    PutLittle(out, static_cast<std::uint16_t>(text.size()));
    PutLittle(out, header.user_id);
    PutLittle(out, header.connection_id);
    PutLittle(out, header.index);
    PutLittle(out, header.reference);
    PutLittle(out, header.creation_time);
    PutLittle(out, header.transmission_time);
    out.append(text);
    return out;
}

FrameHeader DecodeHeader(std::span<const std::uint8_t, kFrameHeaderSize> bytes) {
    FrameHeader header;
    header.text_length = GetLittle<std::uint16_t>(bytes, 0);
    header.user_id = bytes[2];
    header.connection_id = bytes[3];
    header.index = GetLittle<std::uint32_t>(bytes, 4);
    header.reference = GetLittle<std::uint32_t>(bytes, 8);
    header.creation_time = GetLittle<std::uint64_t>(bytes, 12);
    header.transmission_time = GetLittle<std::uint64_t>(bytes, 20);
    return header;
}

std::array<std::uint8_t, kCountSize> EncodeCount(std::uint32_t count) {
    return {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count >> 16), static_cast<std::uint8_t>(count >> 24)};
}

std::uint32_t DecodeCount(std::span<const std::uint8_t, kCountSize> bytes) {
    return GetLittle<std::uint32_t>(bytes, 0);
}

} // namespace mvr4::server::backup
