/*
 * Lays a built message out in its stream form, a table of segment sizes followed by the segments,
 * and hands it out in bounded pieces. Start builds the table and a list of byte ranges pointing
 * into the table and the segments. Next walks those ranges from a saved part and offset.
 */
#include "platform/rpc/message_slices.h"

#include <algorithm>

namespace mvr::rpc::detail {

void MessageSlices::Start(capnp::MessageBuilder& message) {
    const auto segments = message.getSegmentsForOutput();
    // The segment count less one, each segment's size in words, then padding to a word.
    table_.assign((segments.size() + 2) & ~std::size_t{1}, 0);
    // One segment gives 2 entries and two give 4, the last left at zero, so the table fills whole
    // 8-byte words.
    table_[0] = static_cast<std::uint32_t>(segments.size() - 1);
    for (std::size_t i = 0; i < segments.size(); ++i)
        table_[i + 1] = static_cast<std::uint32_t>(segments[i].size());
    parts_.clear();
    parts_.push_back(kj::arrayPtr(reinterpret_cast<const kj::byte*>(table_.data()),
                                  table_.size() * sizeof(std::uint32_t)));
    for (const auto& segment : segments)
        parts_.push_back(segment.asBytes());
    part_ = 0;
    offset_ = 0;
}

kj::ArrayPtr<const kj::ArrayPtr<const kj::byte>> MessageSlices::Next(std::size_t most,
                                                                     std::size_t& bytes) {
    slice_.clear();
    bytes = 0;
    while (part_ < parts_.size() && bytes < most) {
        const auto part = parts_[part_];
        // A slice may span several parts and may end partway through one.
        const std::size_t take = std::min(part.size() - offset_, most - bytes);
        slice_.push_back(part.slice(offset_, offset_ + take));
        bytes += take;
        offset_ += take;
        if (offset_ == part.size()) {
            ++part_;
            offset_ = 0;
        }
    }
    return kj::arrayPtr(slice_.data(), slice_.size());
}

} // namespace mvr::rpc::detail
