#pragma once
// Builds one FIX text: the MsgType field and the header fields in one work area, the
// other fields in another, then BeginString, BodyLength and CheckSum around them. The
// work areas live in the writer (on the caller's stack) with the sizes the format
// allows, so a message that does not fit is refused instead of overflowing.
#include "components/codec-fix/fix_field_text.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace mvr::fix {

// Work-area sizes in characters.
inline constexpr std::size_t kMaxMsgTypeField = 511;   // "35=" field
inline constexpr std::size_t kMaxHeaderPart = 2559;    // header fields, "35=" included
inline constexpr std::size_t kMaxBodyPart = 12799;     // every other field
inline constexpr std::size_t kMaxLeadingFields = 19;   // "8=" and "9=" fields
inline constexpr std::size_t kMaxTrailingPart = 15339; // fields 35 to 10

// The 24 header FieldIDs written in front of all other fields.
constexpr bool IsHeaderTag(long tag) {
    return (text::FlagsOf(tag) & text::kHeaderFlag) != 0;
}

enum class WriteStatus {
    Ok,
    MsgTypeTooLong,
    HeaderTooLong,
    BodyTooLong,
    LeadingTooLong,  // BeginString and BodyLength
    TrailingTooLong, // fields 35 to 10 together
};

// What a refusal names: the work area and its size.
std::u16string_view AreaName(WriteStatus status);
std::size_t AreaSize(WriteStatus status);

// Why a field is left out instead of written: each would give a text that says
// something else than the message, or that a parser refuses.
enum class FieldProblem {
    None,
    NoTag,      // FieldID 0
    FramingTag, // 8, 9 or 10, which the writer puts around the fields itself
    SohInValue, // would become further fields on the wire
    DataLength, // a data value that the length field in front of it does not measure
};

// What Add did with a field: whether the text still fits its work areas, and why the
// field was left out when it was.
struct Added {
    WriteStatus status = WriteStatus::Ok;
    FieldProblem problem = FieldProblem::None;
};

class FixWriter {
public:
    FixWriter() = default;
    // The parts point into the writer's own storage.
    FixWriter(const FixWriter&) = delete;
    FixWriter& operator=(const FixWriter&) = delete;

    // Starts the header part with "35=<msg_type><SOH>".
    WriteStatus Begin(std::u16string_view msg_type);
    // Appends "<tag>=<value><SOH>" to the header part for a header tag, else to the
    // body part, unless it would change what the text says: then the field is left
    // out and the result says why. An empty value is written as the tag, "=" and SOH;
    // a data value may hold SOH when the field in front of it in its part is its
    // length field and gives its length.
    [[gnu::always_inline]] Added Add(long tag, std::u16string_view value) {
        if (tag == 0)
            return {WriteStatus::Ok, FieldProblem::NoTag};
        if (tag == 8 || tag == 9 || tag == 10)
            return {WriteStatus::Ok, FieldProblem::FramingTag};
        const std::uint8_t flags = text::FlagsOf(tag);
        const bool header = (flags & text::kHeaderFlag) != 0;
        // Picked by index: which part a field goes to follows no pattern a branch
        // predictor would learn.
        Area& area = areas_[header ? kHeader : kBody];
        bool measured = false;
        if ((flags & text::kDataFlag) && area.last_tag == LengthTagOf(tag)) {
            if (area.last_declared < 0 ||
                static_cast<std::size_t>(area.last_declared) != value.size())
                return {WriteStatus::Ok, FieldProblem::DataLength};
            measured = true;
        }
        switch (text::AppendField(area.chars, area.capacity, area.length, tag, value)) {
        case text::Appended::NoRoom:
            if (!measured && HasSoh(value))
                return {WriteStatus::Ok, FieldProblem::SohInValue};
            return {header ? WriteStatus::HeaderTooLong : WriteStatus::BodyTooLong,
                    FieldProblem::None};
        case text::Appended::WrittenWithSoh:
            if (!measured)
                return {WriteStatus::Ok, FieldProblem::SohInValue};
            area.length += text::FieldLength(tag, value);
            break;
        case text::Appended::Written:
            break;
        }
        area.last_tag = tag;
        area.last_declared =
            (flags & text::kLengthFlag) && AllDigits(value) ? ReadDecimal(value) : -1;
        return {};
    }
    // The length of the whole text: "8=<version><SOH>9=<BodyLength><SOH>", the header
    // part, the body part and "10=<checksum><SOH>"; or why it cannot be written.
    WriteStatus FinishedLength(std::u16string_view version, std::size_t& length) const;
    // Writes that whole text to `out`, which holds FinishedLength characters.
    void WriteFinished(std::u16string_view version, char16_t* out) const;

    std::u16string_view HeaderPart() const { return {header_.chars, header_.length}; }
    std::u16string_view BodyPart() const { return {body_.chars, body_.length}; }

private:
    // The characters of "8=<version><SOH>9=<BodyLength><SOH>".
    std::size_t LeadingLength(std::u16string_view version) const;

    // One part of the text, and the last field written into it as far as a data field
    // after it cares: its tag, and the length it gives when it is a length field
    // holding a number. Both parts are one type, so that writing a field takes the
    // same code whichever part it goes to.
    struct Area {
        char16_t* chars;
        std::size_t capacity;
        std::size_t length = 0;
        long last_tag = 0;
        long last_declared = -1;
    };

    // Deliberately left uninitialised: only the written prefix is ever read.
    std::array<char16_t, kMaxHeaderPart + text::kAreaSlack> header_chars_;
    std::array<char16_t, kMaxBodyPart + text::kAreaSlack> body_chars_;
    static constexpr std::size_t kBody = 0;
    static constexpr std::size_t kHeader = 1;
    std::array<Area, 2> areas_{
        {{body_chars_.data(), kMaxBodyPart}, {header_chars_.data(), kMaxHeaderPart}}};
    Area& header_ = areas_[kHeader];
    Area& body_ = areas_[kBody];
};

} // namespace mvr::fix
