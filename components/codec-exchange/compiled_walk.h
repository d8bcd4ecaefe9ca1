#pragma once
// A layout's walk compiled for that layout alone. Every record's position, width, id, slot
// and converter are constants, so that over a text of the layout's whole length the walk
// is straight code with no table to read: plain records are cut at fixed places and
// appended a run at a time, converters are called directly. Anything out of the common
// way hands the rest to the table-driven walk, from that record on: a text shorter than
// the layout, a plain value the message cannot take (the table-driven walk reports it),
// a converter that changes its record's width.
#include "components/codec-exchange/field_slots.h"
#include "components/codec-exchange/in_line_values.h"
#include "components/codec-exchange/parse_plan.h"
#include "components/codec-exchange/six_decimals.h"
#include "components/codec-exchange/text_view.h"
#include "components/codec-exchange/walk_state.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

namespace mvr::xc {

namespace compiled {

// Records [first, last) of a layout: a run of `pieces` plain ones (skipped records within
// it passed over), or a single record with converters.
struct Segment {
    std::size_t first = 0;
    std::size_t last = 0;
    bool run = false;
    std::size_t pieces = 0;
};

// The records walked: those before the end record.
template <const auto& kLayout> constexpr std::size_t Walked() {
    std::size_t n = 0;
    while (n < kLayout.size() && kLayout[n].id != EndOfFields)
        ++n;
    return n;
}

// The step of the table-driven plan that record `index` is: skipped records have none.
template <const auto& kLayout> constexpr std::size_t StepOf(std::size_t index) {
    std::size_t step = 0;
    for (std::size_t i = 0; i < index; ++i)
        step += kLayout[i].width == kSkipped ? 0 : 1;
    return step;
}

// The characters the walked records take: a shorter text is no text for this walk.
template <const auto& kLayout> constexpr std::size_t FixedLength() {
    std::size_t length = 0;
    for (std::size_t i = 0; i < Walked<kLayout>(); ++i)
        length += kLayout[i].width == kSkipped ? 0 : static_cast<std::size_t>(kLayout[i].width);
    return length;
}

// Fills `out` (when given) with the segments and gives their number.
template <const auto& kLayout> constexpr std::size_t CutIntoSegments(Segment* out) {
    std::size_t n = 0;
    bool in_run = false;
    for (std::size_t i = 0; i < Walked<kLayout>(); ++i) {
        const FieldLayout& record = kLayout[i];
        if (record.width == kSkipped)
            continue;
        if (!CutAsPiece(record)) {
            if (out)
                out[n] = Segment{i, i + 1, false, 0};
            ++n;
            in_run = false;
            continue;
        }
        if (!in_run) {
            if (out)
                out[n] = Segment{i, i + 1, true, 0};
            ++n;
            in_run = true;
        }
        if (out) {
            out[n - 1].last = i + 1;
            ++out[n - 1].pieces;
        }
    }
    return n;
}

template <const auto& kLayout> constexpr auto Segments() {
    std::array<Segment, CutIntoSegments<kLayout>(nullptr)> segments{};
    CutIntoSegments<kLayout>(segments.data());
    return segments;
}

// Plain record `kIndex`: its characters as a view, trimmed and appended. False for a value
// the message cannot take.
template <const auto& kLayout, std::size_t kIndex>
[[gnu::always_inline]] inline bool CutPiece(const char16_t* chars, FieldSink::Stretch& out) {
    constexpr const FieldLayout& kRecord = kLayout[kIndex];
    if constexpr (kRecord.width == kSkipped) {
        return true;
    } else {
        constexpr auto kWidth = static_cast<std::size_t>(kRecord.width);
        std::u16string_view value(chars + kRecord.position, kWidth);
        if constexpr (kWidth >= 2)
            value = Trimmed(value);
        if (value.empty())
            return true;
        if constexpr (!IsMessageFieldId(kRecord.id)) {
            return false;
        } else {
            out.Append(kRecord.id, SlotOf(kRecord.id), value, kRecord.name);
            return true;
        }
    }
}

template <const auto& kLayout, std::size_t kIndex>
[[gnu::always_inline]] inline bool CutOrStop(const char16_t* chars, FieldSink::Stretch& out,
                                             WalkPoint& stop) {
    if (CutPiece<kLayout, kIndex>(chars, out)) [[likely]]
        return true;
    stop = WalkPoint{S_OK, StepOf<kLayout>(kIndex),
                     static_cast<std::size_t>(kLayout[kIndex].position)};
    return false;
}

// A run of plain records, appended as one stretch.
template <const auto& kLayout, std::size_t kFirst, std::size_t kPieces, std::size_t... I>
[[gnu::always_inline]] inline bool CutRun(WalkState& walk, WalkPoint& stop,
                                          std::index_sequence<I...>) {
    FieldSink::Stretch out = walk.sink.Appending(kPieces);
    const char16_t* const chars = walk.text.data();
    return (CutOrStop<kLayout, kFirst + I>(chars, out, stop) && ...);
}

// The common ways of a converted record, kept in line: the converters succeeded, left the
// width as it was and gave either no value at all (nothing is kept) or a lasting value with
// nothing to trim (the test Trimmed makes first), which is appended as it stands. False for
// anything else, which KeepConverted handles as the table-driven walk would.
template <const FieldLayout& kRecord>
[[gnu::always_inline]] inline bool KeptInLine(WalkState& walk, HRESULT parsed) {
    if constexpr (kRecord.width <= 0 || !IsMessageFieldId(kRecord.id)) {
        return false;
    } else {
        if (FAILED(parsed) || walk.width != kRecord.width) [[unlikely]]
            return false;
        if (!walk.call.lasting)
            return walk.scratch.empty();
        const std::u16string_view value = *walk.call.lasting;
        if (value.empty() || value.front() <= u' ' || value.back() <= u' ') [[unlikely]]
            return false;
        walk.sink.AppendInSlot(kRecord.id, SlotOf(kRecord.id), value, kRecord.name);
        return true;
    }
}

// A record whose only converter's common way is taken here, without its call (see
// InLine): the value is appended as the converter and KeepConverted would append it, or
// none is. False where the converter has to take its other ways.
template <const FieldLayout& kRecord>
[[gnu::always_inline]] inline bool InLineRecord(WalkState& walk, std::size_t at) {
    constexpr InLine kWay = kRecord.convert.OnlyInLine();
    if constexpr (kRecord.width <= 0 || !IsMessageFieldId(kRecord.id) || kWay == InLine::None) {
        return false;
    } else {
        const std::u16string_view field(walk.text.data() + at,
                                        static_cast<std::size_t>(kRecord.width));
        if constexpr (kWay == InLine::UnlessBlank) {
            // The characters as they stand, trimmed as KeepConverted trims them.
            if (StartsBlank(field))
                return true;
            std::u16string_view value = field;
            if constexpr (kRecord.width >= 2)
                value = Trimmed(value);
            if (!value.empty())
                walk.sink.AppendInSlot(kRecord.id, SlotOf(kRecord.id), value, kRecord.name);
            return true;
        } else {
            in_line::SinkValue got;
            if constexpr (kWay == InLine::Volume)
                got = in_line::Volume(walk.sink, field);
            else if constexpr (kWay == InLine::Timestamp)
                got = in_line::Timestamp(walk.sink, field);
            else if constexpr (kRecord.width == digits::kPriceWidth)
                got = in_line::Price(walk.sink, field);
            else
                got = in_line::Hundredths(walk.sink, field);
            if (got.Other()) [[unlikely]]
                return false;
            std::u16string_view value = got.Value();
            // An amount starts with a sign or a digit and ends with a digit; a time as the
            // exchange sent it may have white space to trim.
            if constexpr (kWay == InLine::Timestamp) {
                if (!value.empty() && (value.front() <= u' ' || value.back() <= u' ')) [[unlikely]]
                    value = Trimmed(value);
            }
            if (!value.empty())
                walk.sink.AppendInSlot(kRecord.id, SlotOf(kRecord.id), value, kRecord.name);
            return true;
        }
    }
}

// Record `kIndex`, with converters: called directly, each from a call site of its own, so
// that the processor foresees every call; a value out of the common way is kept by code
// that all layouts share, which keeps the compiled walks small.
template <const auto& kLayout, std::size_t kIndex>
[[gnu::always_inline]] inline bool ConvertRecord(WalkState& walk, WalkPoint& stop) {
    constexpr const FieldLayout& kRecord = kLayout[kIndex];
    constexpr std::size_t kStep = StepOf<kLayout>(kIndex);
    constexpr auto kAt = static_cast<std::size_t>(kRecord.position);
    static constexpr ParseStep kPlanned{kRecord.width,
                                        kRecord.id,
                                        kRecord.name,
                                        &kRecord.convert,
                                        SlotOf(kRecord.id),
                                        false,
                                        IsMessageFieldId(kRecord.id)};
    if (InLineRecord<kRecord>(walk, kAt)) [[likely]]
        return true;
    // The text is no shorter than the layout: every record starts within it.
    walk.BeginWithin(kRecord.id, kRecord.name, kRecord.width, kAt);
    const HRESULT parsed = kRecord.convert.Parse(walk.call);
    if (KeptInLine<kRecord>(walk, parsed)) [[likely]]
        return true;
    if (const HRESULT hr = KeepConverted(kPlanned, walk, parsed); FAILED(hr)) [[unlikely]] {
        stop.hr = hr;
        return false;
    }
    if (walk.width != kRecord.width) [[unlikely]] {
        stop = WalkPoint{S_OK, kStep + 1, kAt + static_cast<std::size_t>(std::max(walk.width, 0))};
        return false;
    }
    return true;
}

template <const auto& kLayout, std::size_t kSegment>
[[gnu::always_inline]] inline bool WalkSegment(WalkState& walk, WalkPoint& stop) {
    constexpr Segment kThis = Segments<kLayout>()[kSegment];
    if constexpr (kThis.run)
        return CutRun<kLayout, kThis.first, kThis.pieces>(
            walk, stop, std::make_index_sequence<kThis.last - kThis.first>());
    else
        return ConvertRecord<kLayout, kThis.first>(walk, stop);
}

template <const auto& kLayout, std::size_t... S>
WalkPoint WalkSegments(WalkState& walk, std::index_sequence<S...>) {
    WalkPoint stop{S_OK, StepOf<kLayout>(Walked<kLayout>()), FixedLength<kLayout>()};
    (WalkSegment<kLayout, S>(walk, stop) && ...);
    return stop;
}

} // namespace compiled

// The compiled walk of `kLayout`: where the table-driven walk goes on (past the last
// record when all went the common way), or the failure it reported.
template <const auto& kLayout> WalkPoint Compiled(WalkState& walk) {
    if (walk.text.size() < compiled::FixedLength<kLayout>())
        return WalkPoint{};
    return compiled::WalkSegments<kLayout>(
        walk, std::make_index_sequence<compiled::Segments<kLayout>().size()>());
}

} // namespace mvr::xc
