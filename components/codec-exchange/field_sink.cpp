#include "components/codec-exchange/field_sink.h"

#include <algorithm>
#include <bit>

namespace mvr::xc {

namespace {

// Room for a typical report (a TB takes some seventy fields) before anything grows.
constexpr std::size_t kInitialFields = 128;
constexpr std::size_t kChunkChars = 1024;
// A record's text is at most a few hundred characters; a depository text may be longer
// and grows the scratch once.
constexpr std::size_t kScratchChars = 1024;

} // namespace

void FieldSink::Reset(MessageType type, LONG base) {
    type_ = type;
    base_ = base;
    size_ = 0;
    chunk_ = 0;
    used_ = 0;
    if (++stamp_ == 0) { // a stamp may come round again only after the table is cleared
        std::fill(index_.begin(), index_.end(), IndexEntry{});
        stamp_ = 1;
    }
}

void FieldSink::Grow(FieldID id, std::u16string_view value, std::u16string_view name) {
    if (size_ == fields_.size())
        fields_.resize(std::max(kInitialFields, 2 * fields_.size()));
    fields_[size_++] = SinkField{id, name, value, false};
    if (index_.size() < 2 * size_)
        Rebuild(std::max<std::size_t>(2 * kInitialFields, 2 * index_.size()));
    else
        Index(id, static_cast<std::uint32_t>(size_ - 1));
    room_ = std::min(fields_.size(), index_.size() / 2);
}

const SinkField* FieldSink::At(LONG position) const {
    const LONG at = position - base_;
    if (at < 0 || at >= static_cast<LONG>(size_))
        return nullptr;
    return &fields_[static_cast<std::size_t>(at)];
}

std::u16string& FieldSink::Scratch() {
    if (scratch_.capacity() < kScratchChars)
        scratch_.reserve(kScratchChars);
    return scratch_;
}

std::u16string_view FieldSink::KeepInNewChunk(std::u16string_view value) {
    while (chunk_ < chunks_.size() && chunks_[chunk_].size - used_ < value.size()) {
        ++chunk_;
        used_ = 0;
    }
    if (chunk_ == chunks_.size()) {
        const std::size_t size = std::max(kChunkChars, value.size());
        chunks_.push_back(Chunk{std::make_unique_for_overwrite<char16_t[]>(size), size});
    }
    char16_t* at = chunks_[chunk_].chars.get() + used_;
    std::copy(value.begin(), value.end(), at);
    used_ += value.size();
    return {at, value.size()};
}

void FieldSink::Rebuild(std::size_t size) {
    index_.assign(std::bit_ceil(size), IndexEntry{});
    mask_ = index_.size() - 1;
    for (std::size_t at = 0; at < size_; ++at)
        Index(fields_[at].id, static_cast<std::uint32_t>(at));
}

} // namespace mvr::xc
