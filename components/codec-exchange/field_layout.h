#pragma once
// One record of a message layout and the converters a record may carry.
//
// A converter is a pair of plain functions, one per direction, over bounded texts:
// parsing gets the text from the field's position to the end of the message and fills
// the scratch text with what is stored under the record; formatting gets the value
// chosen for the record and writes at the record's position. Either may change the
// width, set or read other fields of the message, and fail with a negative HRESULT,
// which stops the whole Parse or Format. A record may carry a chain of up to four.
#include "components/codec-exchange/message_fields.h"
#include "components/codec-exchange/text_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mvr::xc {

// A field a converter needs is absent, or a message has no kind the codec knows.
inline constexpr HRESULT kBadFormat = HRESULT_FROM_WIN32(11); // ERROR_BAD_FORMAT

struct ParseCall {
    FieldID id;
    std::u16string_view name;  // empty at EndOfFields
    std::u16string_view input; // from the field's position to the end of the text
    std::u16string& scratch;   // empty when the record's first converter starts
    int& width;
    const MessageFields& message;
    // A value that lives as long as the fields are read (a piece of the parsed text, a
    // constant, a copy the fields keep), given in place of the scratch text so that it is
    // stored without another copy. Set through SetLasting or a ValueRoom.
    std::optional<std::u16string_view> lasting{};

    // What the converters have left as the record's value so far.
    std::u16string_view Value() const { return lasting ? *lasting : std::u16string_view(scratch); }
};

// The record's value is `value`, which outlives the fields' use (the parsed text, a
// constant).
inline HRESULT SetLasting(ParseCall& call, std::u16string_view value) {
    call.lasting = value;
    return S_OK;
}
// Where a converter writes a value of at most kMost characters: straight into the kept
// storage of the fields' sink, so that the value lasts without another copy, or (over a
// message object alone) into a buffer of its own whose text becomes the scratch text.
// Between making the room and giving the value nothing else may be kept.
template <std::size_t kMost> class ValueRoom {
public:
    explicit ValueRoom(ParseCall& call)
        : call_(call), sink_(call.message.Sink()),
          chars_(sink_ ? sink_->Room(kMost) : own_.data()) {}
    ValueRoom(const ValueRoom&) = delete;
    ValueRoom& operator=(const ValueRoom&) = delete;

    char16_t* Chars() const { return chars_; }
    // The record's value is [begin, end), written within the room.
    HRESULT Give(const char16_t* begin, const char16_t* end) {
        if (sink_)
            return SetLasting(call_, sink_->Kept(begin, end));
        call_.lasting.reset();
        call_.scratch.assign(begin, end);
        return S_OK;
    }

private:
    ParseCall& call_;
    FieldSink* sink_;
    std::array<char16_t, kMost> own_; // written only without a sink
    char16_t* chars_;
};

struct FormatCall {
    FieldID id;
    std::u16string_view name;
    std::optional<std::u16string_view> input; // the value chosen for the record, if any
    TextWriter& out;                          // positioned at the record
    int& width;
    const MessageFields& message;
};

using ParseFn = HRESULT (*)(ParseCall&);
using FormatFn = HRESULT (*)(FormatCall&);

// The converters whose common way the compiled walk takes itself, without their call: a
// tag, since the addresses of functions are no constants to compare. Price, Volume and
// Timestamp (see in_line_values.h); UnlessBlank, the field's characters unless it starts
// with a blank.
enum class InLine : std::uint8_t { None, Price, Volume, Timestamp, UnlessBlank };

// A converter; a direction it is never called in is left empty (nullptr). Which
// directions it works in follows from the kinds of the arguments, so that a layout's
// records can tell it at compile time.
struct Converter {
    ParseFn parse = nullptr;
    FormatFn format = nullptr;
    bool parses = false;
    bool formats = false;
    bool copies = false; // parsing keeps the field's characters as they stand (see Copying)
    InLine in_line = InLine::None;

    constexpr Converter() = default;
    constexpr Converter(ParseFn p, FormatFn f) : parse(p), format(f), parses(true), formats(true) {}
    constexpr Converter(ParseFn p, std::nullptr_t) : parse(p), parses(true) {}
    constexpr Converter(std::nullptr_t, FormatFn f) : format(f), formats(true) {}
};

// Up to four converters run in turn; an empty slot ends the chain.
struct ConverterChain {
    std::array<Converter, 4> slots{};

    constexpr ConverterChain() = default;
    constexpr ConverterChain(Converter a) : slots{a} { Note(); }
    constexpr ConverterChain(Converter a, Converter b) : slots{a, b} { Note(); }
    constexpr ConverterChain(Converter a, Converter b, Converter c) : slots{a, b, c} { Note(); }

    // Whether any slot works in that direction; a record whose converters all work in
    // the other one is copied or written as a plain field. Worked out once, with the
    // layout, rather than for every field of every text.
    constexpr bool Parses() const { return parses_; }
    constexpr bool Formats() const { return formats_; }
    // The chain is one converter whose parsing keeps the field's characters as they stand.
    constexpr bool OnlyCopies() const { return slots[0].copies && !chained_; }
    // The way the compiled walk reads the record in line, when the chain is one converter
    // that has one.
    constexpr InLine OnlyInLine() const { return chained_ ? InLine::None : slots[0].in_line; }
    // A negative result of any slot ends the chain with it; otherwise the last slot
    // that ran gives the result (S_FALSE included). Most records carry one converter:
    // that one is called straight away.
    HRESULT Parse(ParseCall& call) const {
        if (!chained_)
            return slots[0].parse ? slots[0].parse(call) : S_OK;
        return ParseChain(call);
    }
    HRESULT Format(FormatCall& call) const;

private:
    constexpr void Note() {
        for (const auto& slot : slots) {
            parses_ = parses_ || slot.parses;
            formats_ = formats_ || slot.formats;
        }
        chained_ = slots[1].parses || slots[1].formats;
    }
    HRESULT ParseChain(ParseCall& call) const;

    bool parses_ = false;
    bool formats_ = false;
    bool chained_ = false; // more than the first slot is taken
};

// A width of this value: the record is no part of the fixed text and is skipped.
inline constexpr int kSkipped = -1;

// The columns in the order the layout tables are read: position (-1 for a skipped
// record), width, field, name, default, converter.
struct FieldLayout {
    int position;
    int width;
    FieldID id;
    std::u16string_view name;
    const char16_t* default_text; // null: no default
    ConverterChain convert{};
};

using MessageLayout = std::span<const FieldLayout>;

// A record parsed as a plain field, its characters as they stand: no converter parses it,
// or its only one copies them (the same value without a converter call).
constexpr bool CutAsPiece(const FieldLayout& record) {
    return !record.convert.Parses() || record.convert.OnlyCopies();
}

// Compile-time checks every layout passes: it begins with the two-character code and
// ends with EndOfFields, the widths add up to the kind's fixed length, no default is
// wider than its field, and (Consecutive) positions follow one another.
namespace layout_check {

constexpr std::size_t Length(const char16_t* text) {
    std::size_t n = 0;
    while (text && text[n])
        ++n;
    return n;
}

constexpr bool WellFormed(std::span<const FieldLayout> layout, int fixed_length) {
    const std::size_t n = layout.size();
    if (n < 2 || layout[0].id != ZarixMsgType || layout[0].width != 2 ||
        layout[n - 1].id != EndOfFields || layout[n - 1].width != 0)
        return false;
    int total = 0;
    for (const auto& record : layout) {
        if (record.width < kSkipped)
            return false;
        if (record.width > 0 && Length(record.default_text) > std::size_t(record.width))
            return false;
        if (record.width > 0)
            total += record.width;
    }
    return total == fixed_length;
}

// Each record's position is the sum of the widths before it (-1 for a skipped one).
constexpr bool Consecutive(std::span<const FieldLayout> layout) {
    int at = 0;
    for (const auto& record : layout) {
        if (record.width == kSkipped) {
            if (record.position != -1)
                return false;
            continue;
        }
        if (record.position != at)
            return false;
        at += record.width;
    }
    return true;
}

} // namespace layout_check

} // namespace mvr::xc
