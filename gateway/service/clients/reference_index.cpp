/*
 * Builds the per-connection index as the log grows: Extend walks only the records after last_,
 * opening a new block every stride records by storing its preceding position in checkpoints_ and,
 * for each known connection, the running highest reference and an empty span. FirstBlock
 * binary-searches those block-start highs, SkipThrough and BlockOf turn a block number into log
 * positions, and After turns a position back into an iterator.
 */
#include "gateway/service/clients/reference_index.h"

#include "quillion/store/message_kinds.h"

#include <algorithm>

namespace mvr4::server {

bool ReferenceIndex::Selectable(const version_2_0::Message& record) {
    const auto kind = record.Type();
    return !record.Text().empty() && (IsReplyKind(kind) || IsBroadcastKind(kind) ||
                                      record.UserId() == version_2_0::Message::kAllBrokers);
}

ReferenceIndex::Marks& ReferenceIndex::MarksOf(std::uint8_t connection) {
    const auto [it, added] = marks_.try_emplace(connection);
    if (added) {
        // Nothing of it was selectable before.
        it->second.highest.assign(checkpoints_.size(), 0);
        it->second.spans.assign(checkpoints_.size(), Span{});
    }
    return it->second;
}

void ReferenceIndex::Extend(const DataLog& log) {
    for (auto it = After(log, last_); it != log.end(); ++it) {
        if (since_checkpoint_ == 0) {
            checkpoints_.push_back(last_);
            for (auto& [connection, marks] : marks_) {
                marks.highest.push_back(marks.running);
                marks.spans.emplace_back();
            }
        }
        // With stride 1024, records 0, 1024, 2048 and so on each open a block.
        since_checkpoint_ = (since_checkpoint_ + 1) % stride_;
        const version_2_0::Message record = *it;
        if (Selectable(record)) {
            auto& marks = MarksOf(record.ConnectionId());
            const std::uint32_t reference = record.Reference();
            marks.running = std::max(marks.running, reference);
            Span& span = marks.spans.back();
            span.lowest = std::min(span.lowest, reference);
            span.highest = std::max(span.highest, reference);
        }
        last_ = it.Position();
    }
}

DataLog::Iterator ReferenceIndex::After(const DataLog& log, std::uint32_t skip_through) {
    if (skip_through == DataLog::npos) {
        return log.begin();
    }
    DataLog::Iterator it(&log, skip_through);
    return ++it;
}

std::size_t ReferenceIndex::FirstBlock(std::uint8_t connection, std::uint32_t message_id) const {
    const auto found = marks_.find(connection);
    // With no selectable record above M at all, Blocks() is returned and SkipThrough falls back to
    // last_.
    if (found == marks_.end() || found->second.running <= message_id) {
        return checkpoints_.size();
    }
    // The highest references only rise from one block's start to the next; the first is 0.
    const auto& highest = found->second.highest;
    const auto above = std::upper_bound(highest.begin(), highest.end(), message_id);
    // Example: highest {0, 5, 9, 20} and M 9: upper_bound finds 20 at index 3, giving block 2;
    // highest[0] is 0, so the result is never below 0.
    return static_cast<std::size_t>(above - highest.begin()) - 1;
}

std::uint32_t ReferenceIndex::SkipThrough(std::uint8_t connection, std::uint32_t message_id) const {
    const std::size_t first = FirstBlock(connection, message_id);
    return first < checkpoints_.size() ? checkpoints_[first] : last_;
}

ReferenceIndex::Block ReferenceIndex::BlockOf(std::uint8_t connection, std::size_t block) const {
    Block out;
    out.skip_through = checkpoints_[block];
    out.last = block + 1 < checkpoints_.size() ? checkpoints_[block + 1] : last_;
    if (const auto found = marks_.find(connection); found != marks_.end()) {
        out.lowest = found->second.spans[block].lowest;
        out.highest = found->second.spans[block].highest;
    }
    return out;
}

} // namespace mvr4::server
