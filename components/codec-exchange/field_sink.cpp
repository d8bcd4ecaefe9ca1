#include "components/codec-exchange/field_sink.h"

#include <algorithm>

namespace mvr::xc {

namespace {

// Room for a typical report (a TB takes some seventy fields) before anything grows.
constexpr std::size_t kInitialFields = 128;
constexpr std::size_t kChunkChars = 1024;

} // namespace

void FieldSink::Reset(MessageType type, LONG base) {
    type_ = type;
    base_ = base;
    size_ = 0;
    chunk_ = 0;
    used_ = 0;
    unnamed_ = false;
    if (++stamp_ == 0) { // a stamp may come round again only after the table is cleared
        std::fill(index_.begin(), index_.end(), IndexEntry{});
        stamp_ = 1;
    }
}

void FieldSink::Grow(FieldID id, std::u16string_view value, std::u16string_view name) {
    Reserve(1);
    AppendView(id, value, name);
}

void FieldSink::Reserve(std::size_t more) {
    fields_.resize(std::max({kInitialFields, 2 * fields_.size(), size_ + more}));
    room_ = fields_.size();
}

const SinkField* FieldSink::LatestUnnamed(FieldID id) const {
    for (std::size_t at = size_; at-- > 0;) {
        if (fields_[at].id == id)
            return &fields_[at];
    }
    return nullptr;
}

const SinkField* FieldSink::At(LONG position) const {
    const LONG at = position - base_;
    if (at < 0 || at >= static_cast<LONG>(size_))
        return nullptr;
    return &fields_[static_cast<std::size_t>(at)];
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

} // namespace mvr::xc
