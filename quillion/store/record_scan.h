#pragma once
// Finding records in a file that a crash left with gaps. A writer that dies between claiming
// its space and publishing its record leaves a hole: the record's length and no opening
// mark, or (killed right after the claim) only zeros. Records that other writers published
// after it are whole. A hole is crossed only by its length or over zeros, and only when a
// valid record follows, so payload bytes are never read as frames (a payload holds outside
// texts, and a text that embeds a frame would otherwise become a record).
//
// The functions read through a Source: `Bytes(offset, length)` gives a view of up to
// `length` bytes at `offset` (fewer at the end of the file), valid until the next call.
#include "quillion/store/record_frame.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace quillion::scan {

// The bytes [offset, end) of a record that was claimed and never published (or, for a
// damaged stretch, of bytes that hold no readable record).
struct Hole {
    std::uint64_t offset;
    std::uint64_t end;
    friend bool operator==(const Hole&, const Hole&) = default;
};

inline constexpr std::uint64_t kMinHole = kFrameOverhead + 1; // the smallest record

// The payload length of a valid record at `offset` against `limit`, or kNoRecord.
template <class Source>
std::uint32_t FrameLength(Source& source, std::uint64_t offset, std::uint64_t limit) {
    if (offset + kFrameOverhead > limit) {
        return kNoRecord;
    }
    const auto head = source.Bytes(offset, kPayloadOffset);
    if (head.size() < kPayloadOffset || head[4] != kOpenMark) {
        return kNoRecord;
    }
    const auto length = frame::Get<std::uint32_t>(head.data());
    if (length == 0 || offset + length + kFrameOverhead > limit) {
        return kNoRecord;
    }
    const auto close = source.Bytes(offset + kPayloadOffset + length, 1);
    return close.size() == 1 && close[0] == kCloseMark ? length : kNoRecord;
}

// The first non-zero byte at or after `from`, or `limit`.
template <class Source>
std::uint64_t FirstNonZero(Source& source, std::uint64_t from, std::uint64_t limit) {
    static constexpr std::array<std::uint8_t, 4096> kZeros{};
    while (from < limit) {
        const auto bytes =
            source.Bytes(from, static_cast<std::size_t>(std::min<std::uint64_t>(
                                   std::uint64_t{16} * kZeros.size(), limit - from)));
        if (bytes.empty()) {
            return limit;
        }
        for (std::size_t at = 0; at < bytes.size(); at += kZeros.size()) {
            const std::size_t n = std::min(kZeros.size(), bytes.size() - at);
            if (std::memcmp(bytes.data() + at, kZeros.data(), n) != 0) {
                const auto* hit = std::find_if(bytes.data() + at, bytes.data() + at + n,
                                               [](std::uint8_t b) { return b != 0; });
                return from + static_cast<std::uint64_t>(hit - bytes.data());
            }
        }
        from += bytes.size();
    }
    return limit;
}

// The end of a hole that holds its length (no opening mark yet), or 0.
template <class Source>
std::uint64_t LengthHoleEnd(Source& source, std::uint64_t offset, std::uint64_t limit) {
    if (offset + kFrameOverhead > limit) {
        return 0;
    }
    const auto head = source.Bytes(offset, kPayloadOffset);
    if (head.size() < kPayloadOffset || head[4] != 0) {
        return 0;
    }
    const auto length = frame::Get<std::uint32_t>(head.data());
    const std::uint64_t end = offset + length + kFrameOverhead;
    return length != 0 && end <= limit ? end : 0;
}

// A stretch known to hold only zeros, [from, first) with `first` the next non-zero byte (or
// the limit): the search for where holes end asks about the same zeros many times, and a
// torn tail before megabytes of zeros must be read once, not once per guess.
struct ZeroRun {
    std::uint64_t from = 0;
    std::uint64_t first = 0;
};

template <class Source>
std::uint64_t FirstNonZero(Source& source, std::uint64_t from, std::uint64_t limit,
                           ZeroRun& known) {
    if (from >= known.from && from < known.first) {
        return known.first;
    }
    known = {from, FirstNonZero(source, from, limit)};
    return known.first;
}

// Where the hole at `offset` (no valid record lies there) may end: after its length when it
// holds one, else after its zeros, where the next record begins (the first non-zero byte is
// in that record's length word or is its opening mark). Up to five places, nearest first;
// none when no hole starts there.
template <class Source>
std::vector<std::uint64_t> HoleEnds(Source& source, std::uint64_t offset, std::uint64_t limit,
                                    ZeroRun& zeros) {
    const auto head = source.Bytes(offset, kPayloadOffset);
    if (head.size() < kPayloadOffset) {
        return {};
    }
    if (frame::Get<std::uint32_t>(head.data()) != 0) {
        const std::uint64_t end = LengthHoleEnd(source, offset, limit);
        return end == 0 ? std::vector<std::uint64_t>{} : std::vector<std::uint64_t>{end};
    }
    const std::uint64_t first = FirstNonZero(source, offset, limit, zeros);
    std::vector<std::uint64_t> ends;
    if (first == limit) {
        return ends; // zeros to the end: no record follows
    }
    for (std::uint64_t next = std::max(offset + kMinHole, first < 4 ? 0 : first - 4); next <= first;
         ++next) {
        ends.push_back(next);
    }
    return ends;
}

namespace detail {

// Depth-first over the places where the holes may end: holes can follow each other (one
// with its length, then one of zeros). A run of zeros before several plausible starts is
// the only branching, so real holes never exhaust the budget.
template <class Source>
std::optional<std::uint64_t> CrossHoles(Source& source, std::uint64_t offset, std::uint64_t limit,
                                        std::vector<Hole>& holes, int& budget, ZeroRun& zeros) {
    if (--budget < 0) {
        return std::nullopt;
    }
    const auto ends = HoleEnds(source, offset, limit, zeros);
    for (const std::uint64_t end : ends) {
        if (FrameLength(source, end, limit) != kNoRecord) {
            holes.push_back({offset, end});
            return end;
        }
    }
    for (const std::uint64_t end : ends) {
        holes.push_back({offset, end}); // another hole may start there
        if (const auto next = CrossHoles(source, end, limit, holes, budget, zeros)) {
            return next;
        }
        holes.pop_back();
    }
    return std::nullopt;
}

} // namespace detail

// From `offset`, where no valid record lies, crosses holes up to the next valid record and
// returns its offset; nullopt when the holes do not lead to one. The holes crossed are
// appended to `holes` when it is given.
template <class Source>
std::optional<std::uint64_t> CrossHoles(Source& source, std::uint64_t offset, std::uint64_t limit,
                                        std::vector<Hole>* holes) {
    constexpr int kBudget = 256;
    std::vector<Hole> crossed;
    int budget = kBudget;
    ZeroRun zeros;
    const auto next = detail::CrossHoles(source, offset, limit, crossed, budget, zeros);
    if (next && holes) {
        holes->insert(holes->end(), crossed.begin(), crossed.end());
    }
    return next;
}

// Where the damaged record at `offset` ends when damage spared its length word and its
// closing mark, else `offset`: its payload may hold texts that read as records.
template <class Source>
std::uint64_t DamagedRecordEnd(Source& source, std::uint64_t offset, std::uint64_t limit) {
    const auto head = source.Bytes(offset, kPayloadOffset);
    if (head.size() < kPayloadOffset) {
        return offset;
    }
    const auto length = frame::Get<std::uint32_t>(head.data());
    if (length == 0 || offset + length + kFrameOverhead > limit) {
        return offset;
    }
    const auto close = source.Bytes(offset + kPayloadOffset + length, 1);
    return close.size() == 1 && close[0] == kCloseMark ? offset + length + kFrameOverhead : offset;
}

// The first offset at or after `from` (after the damaged record there, when its extent is
// known) where a valid record frame lies and which `accept` takes, or nullopt.
template <class Source, class Accept>
std::optional<std::uint64_t> FindFrame(Source& source, std::uint64_t from, std::uint64_t limit,
                                       Accept&& accept) {
    if (const std::uint64_t end = DamagedRecordEnd(source, from, limit);
        end != from && FrameLength(source, end, limit) != kNoRecord && accept(end)) {
        return end;
    }
    constexpr std::size_t kChunk = 1 << 16;
    std::vector<std::uint8_t> chunk;
    for (std::uint64_t at = from + 4; at < limit;) {
        const auto view =
            source.Bytes(at, static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - at)));
        if (view.empty()) {
            break;
        }
        chunk.assign(view.begin(), view.end()); // the frame checks below reuse the view
        for (const std::uint8_t* p = chunk.data(); p < chunk.data() + chunk.size(); ++p) {
            p = static_cast<const std::uint8_t*>(
                std::memchr(p, kOpenMark, chunk.size() - std::size_t(p - chunk.data())));
            if (p == nullptr) {
                break;
            }
            const std::uint64_t start = at + std::uint64_t(p - chunk.data()) - 4;
            if (FrameLength(source, start, limit) != kNoRecord && accept(start)) {
                return start;
            }
        }
        at += chunk.size();
    }
    return std::nullopt;
}

// The first offset at or after `from` where a valid record frame lies, or nullopt: tells
// a reader that stops at damage whether records are left unread behind it.
template <class Source>
std::optional<std::uint64_t> FindFrame(Source& source, std::uint64_t from, std::uint64_t limit) {
    return FindFrame(source, from, limit, [](std::uint64_t) { return true; });
}

// From `offset`, where neither a record nor a hole lies (bytes a machine crash zeroed or
// tore, foreign bytes), finds where the records go on: the first valid frame past the
// smallest record's length whose record is followed by another valid record, by holes
// that lead to one, or by nothing but zeros. A lone frame-like run of bytes (inside a torn
// record's text, say) is not taken for records going on. Nullopt when none follows.
template <class Source>
std::optional<std::uint64_t> SkipDamage(Source& source, std::uint64_t offset, std::uint64_t limit) {
    ZeroRun zeros;
    if (FirstNonZero(source, offset, limit, zeros) == limit) {
        return std::nullopt; // zeros to the end: the end of the records
    }
    const auto followed = [&](std::uint64_t start) {
        const std::uint64_t next = start + FrameLength(source, start, limit) + kFrameOverhead;
        return FrameLength(source, next, limit) != kNoRecord ||
               FirstNonZero(source, next, limit, zeros) == limit ||
               CrossHoles(source, next, limit, nullptr).has_value();
    };
    if (const std::uint64_t end = DamagedRecordEnd(source, offset, limit);
        end != offset && FrameLength(source, end, limit) != kNoRecord && followed(end)) {
        return end;
    }
    return FindFrame(source, offset + kMinHole, limit, followed);
}

// Walks the records from offset 0, crossing holes that lead to further records and damaged
// stretches after which records go on. Returns the end of the last valid record; the holes
// crossed are appended to `holes`, the damaged stretches to `damage` when it is given.
template <class Source>
std::uint64_t ScanRecords(Source& source, std::uint64_t limit, std::vector<Hole>& holes,
                          std::vector<Hole>* damage = nullptr) {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;
    for (;;) {
        const std::uint32_t length = FrameLength(source, offset, limit);
        if (length != kNoRecord) {
            offset += length + kFrameOverhead;
            end = offset;
            continue;
        }
        if (const auto next = CrossHoles(source, offset, limit, &holes)) {
            offset = *next;
            continue;
        }
        const auto resumed = SkipDamage(source, offset, limit);
        if (!resumed) {
            return end;
        }
        if (damage) {
            damage->push_back({offset, *resumed});
        }
        offset = *resumed;
    }
}

// A Source over bytes in memory (a mapping).
class MemorySource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::span<const std::uint8_t> Bytes(std::uint64_t offset, std::size_t length) const {
        if (offset >= bytes_.size()) {
            return {};
        }
        return bytes_.subspan(static_cast<std::size_t>(offset),
                              std::min<std::size_t>(length, bytes_.size() - offset));
    }

private:
    std::span<const std::uint8_t> bytes_;
};

} // namespace quillion::scan
