#pragma once
// Builds one FIX text: the MsgType field and the header fields in one work area, the
// other fields in another, then BeginString, BodyLength and CheckSum around them. The
// work areas live in the writer (on the caller's stack) with the sizes the format
// allows, so a message that does not fit is refused instead of overflowing.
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
bool IsHeaderTag(long tag);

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

class FixWriter {
public:
    // Starts the header part with "35=<msg_type><SOH>".
    WriteStatus Begin(std::u16string_view msg_type);
    // Whether "<tag>=<value><SOH>" can go next into its part. A data value may hold
    // SOH when the field in front of it is its length field and gives its length.
    FieldProblem Check(long tag, std::u16string_view value) const;
    // Appends "<tag>=<value><SOH>" to the header part for a header tag, else to the
    // body part. An empty value is written as the tag, "=" and SOH.
    WriteStatus Add(long tag, std::u16string_view value);
    // The length of the whole text: "8=<version><SOH>9=<BodyLength><SOH>", the header
    // part, the body part and "10=<checksum><SOH>"; or why it cannot be written.
    WriteStatus FinishedLength(std::u16string_view version, std::size_t& length) const;
    // Writes that whole text to `out`, which holds FinishedLength characters.
    void WriteFinished(std::u16string_view version, char16_t* out) const;

    std::u16string_view HeaderPart() const { return {header_.data(), header_len_}; }
    std::u16string_view BodyPart() const { return {body_.data(), body_len_}; }

private:
    // The characters of "8=<version><SOH>9=<BodyLength><SOH>".
    std::size_t LeadingLength(std::u16string_view version) const;

    // Deliberately left uninitialised: only the written prefix is ever read.
    std::array<char16_t, kMaxHeaderPart> header_;
    std::array<char16_t, kMaxBodyPart> body_;
    std::size_t header_len_ = 0;
    std::size_t body_len_ = 0;

    // The last field written into a part, as far as a data field after it cares: its
    // tag, and the length it gives when it is a length field holding a number.
    struct Last {
        long tag = 0;
        long declared = -1;
    };
    Last last_header_;
    Last last_body_;
};

} // namespace mvr::fix
