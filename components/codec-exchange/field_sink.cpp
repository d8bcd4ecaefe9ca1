/*
 * Grows and reuses the sink's storage across texts. Reset rewinds the counts and the chunk cursor
 * without freeing anything, so the next text fills the same field array and character chunks
 * before allocating more.
 */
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
    free_ = chunks_.empty() ? nullptr : chunks_.front().chars.get();
    limit_ = chunks_.empty() ? nullptr : free_ + chunks_.front().size;
    unnamed_ = false;
}

void FieldSink::Append(FieldID id, std::u16string_view value, std::u16string_view name) {
    AppendView(id, Keep(value), name);
}

void FieldSink::Grow(FieldID id, std::u16string_view value, std::u16string_view name) {
    Reserve(1);
    AppendView(id, value, name);
}

// From empty the first growth gives 128 places, then 256 and 512, or more if a stretch asks;
// resizing may move the fields, so earlier SinkField pointers no longer hold.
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

// Positions below base_ are the message's own fields: with base 3, position 5 gives the sink's
// third field and position 2 gives null.
const SinkField* FieldSink::At(LONG position) const {
    const LONG at = position - base_;
    if (at < 0 || at >= static_cast<LONG>(size_))
        return nullptr;
    return &fields_[static_cast<std::size_t>(at)];
}

void FieldSink::NextChunk(std::size_t most) {
    // Chunks too small for the request are passed over and stay unused until the next Reset; a new
    // chunk holds at least 1024 characters.
    std::size_t next = free_ ? chunk_ + 1 : 0; // no chunk is being filled before the first
    while (next < chunks_.size() && chunks_[next].size < most)
        ++next;
    if (next == chunks_.size()) {
        const std::size_t size = std::max(kChunkChars, most);
        chunks_.push_back(Chunk{std::make_unique_for_overwrite<char16_t[]>(size), size});
    }
    chunk_ = next;
    free_ = chunks_[next].chars.get();
    limit_ = free_ + chunks_[next].size;
}

} // namespace mvr::xc
