#pragma once
// The FIX 4.4 data fields and the length field that comes before each. A data value
// may hold any character, SOH included, so it is read by the length its length field
// gives rather than up to the next SOH. Anything that reads FIX text back (the codec,
// log readers) takes the pairs from here.
//
// No dependencies beyond the standard library, so that any reader can include it.
#include <array>
#include <cstddef>
#include <cstdint>

namespace mvr::fix {

struct DataFieldPair {
    int length_tag;
    int data_tag;
};

inline constexpr std::array<DataFieldPair, 16> kDataFieldPairs{{
    {90, 91},   // SecureDataLen, SecureData
    {93, 89},   // SignatureLength, Signature
    {95, 96},   // RawDataLength, RawData
    {212, 213}, // XmlDataLen, XmlData
    {348, 349}, // EncodedIssuerLen, EncodedIssuer
    {350, 351}, // EncodedSecurityDescLen, EncodedSecurityDesc
    {352, 353}, // EncodedListExecInstLen, EncodedListExecInst
    {354, 355}, // EncodedTextLen, EncodedText
    {356, 357}, // EncodedSubjectLen, EncodedSubject
    {358, 359}, // EncodedHeadlineLen, EncodedHeadline
    {360, 361}, // EncodedAllocTextLen, EncodedAllocText
    {362, 363}, // EncodedUnderlyingIssuerLen, EncodedUnderlyingIssuer
    {364, 365}, // EncodedUnderlyingSecurityDescLen, EncodedUnderlyingSecurityDesc
    {445, 446}, // EncodedListStatusTextLen, EncodedListStatusText
    {618, 619}, // EncodedLegIssuerLen, EncodedLegIssuer
    {621, 622}, // EncodedLegSecurityDescLen, EncodedLegSecurityDesc
}};

namespace detail {

inline constexpr int kHighestDataTag = [] {
    int highest = 0;
    for (const auto& pair : kDataFieldPairs)
        highest = pair.data_tag > highest ? pair.data_tag : highest;
    return highest;
}();

// Indexed by data tag: its length tag, 0 for any other tag. Parsers ask for every
// field, so the answer is one load.
inline constexpr auto kLengthTagOf = [] {
    std::array<std::uint16_t, kHighestDataTag + 1> table{};
    for (const auto& pair : kDataFieldPairs)
        table[static_cast<std::size_t>(pair.data_tag)] =
            static_cast<std::uint16_t>(pair.length_tag);
    return table;
}();

inline constexpr int kHighestLengthTag = [] {
    int highest = 0;
    for (const auto& pair : kDataFieldPairs)
        highest = pair.length_tag > highest ? pair.length_tag : highest;
    return highest;
}();

inline constexpr auto kIsLengthTag = [] {
    std::array<bool, kHighestLengthTag + 1> table{};
    for (const auto& pair : kDataFieldPairs)
        table[static_cast<std::size_t>(pair.length_tag)] = true;
    return table;
}();

} // namespace detail

// The length tag of a data tag; 0 when `tag` is no data tag.
constexpr int LengthTagOf(long tag) {
    return tag > 0 && tag <= detail::kHighestDataTag
               ? detail::kLengthTagOf[static_cast<std::size_t>(tag)]
               : 0;
}

constexpr bool IsDataTag(long tag) {
    return LengthTagOf(tag) != 0;
}

constexpr bool IsLengthTag(long tag) {
    return tag > 0 && tag <= detail::kHighestLengthTag &&
           detail::kIsLengthTag[static_cast<std::size_t>(tag)];
}

} // namespace mvr::fix
