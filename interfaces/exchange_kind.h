#pragma once
// The exchange's two-letter message codes and what each kind of message looks like:
// its number, its fixed length and where its 4-character venue id stands. This is the
// only table of exchange codes: the gateway, the exchange codec, the gateway trader and
// the log tool all classify texts with it. Everything here is constexpr and stateless.
//
// A character counts by its low 8 bits, so the same functions serve the gateway's 8-bit
// texts and the components' UTF-16 texts.
#include <array>
#include <cstdint>
#include <string_view>
#include <type_traits>

// The numbers are the exchange codes' own; they are no MessageType values.
// 5, 15, 22, 23 and 38 are not assigned.
enum ExchangeMessageKind : std::int32_t {
    UNKNOWN_EXCHANGE_KIND = 0,
    EXCHANGE_KIND_MB = 1,
    EXCHANGE_KIND_MC = 2,
    EXCHANGE_KIND_MD = 3,
    EXCHANGE_KIND_MI = 4,
    EXCHANGE_KIND_MF = 6,
    EXCHANGE_KIND_MX = 7,
    EXCHANGE_KIND_TB = 8,
    EXCHANGE_KIND_TC = 9,
    EXCHANGE_KIND_TD = 10,
    EXCHANGE_KIND_TF = 11,
    EXCHANGE_KIND_TX = 12,
    EXCHANGE_KIND_TH = 13,
    EXCHANGE_KIND_TR = 14,
    EXCHANGE_KIND_TL = 16,
    EXCHANGE_KIND_CA = 17,
    EXCHANGE_KIND_CD = 18,
    EXCHANGE_KIND_CC = 19,
    EXCHANGE_KIND_CB = 20,
    EXCHANGE_KIND_CH = 21,
    EXCHANGE_KIND_MS = 24,
    EXCHANGE_KIND_TS = 25,
    EXCHANGE_KIND_TU = 26,
    EXCHANGE_KIND_CS = 27,
    EXCHANGE_KIND_MA = 28,
    EXCHANGE_KIND_ME = 29,
    EXCHANGE_KIND_TA = 30,
    EXCHANGE_KIND_MJ = 31,
    EXCHANGE_KIND_TJ = 32,
    EXCHANGE_KIND_TP = 33,
    EXCHANGE_KIND_TK = 34,
    EXCHANGE_KIND_TN = 35,
    EXCHANGE_KIND_TM = 36,
    EXCHANGE_KIND_TO = 37,
    EXCHANGE_KIND_UR = 39,
    EXCHANGE_KIND_UU = 40,
    EXCHANGE_KIND_RI = 41, // the gateway's prefix for a session control message it received
    EXCHANGE_KIND_RO = 42, // ... and for one it sent
    EXCHANGE_KIND_SR = 43,
};

inline constexpr std::int32_t kHighestExchangeKind = EXCHANGE_KIND_SR;

// One row of the table. A fixed length counts the whole message, code included (for the
// depository kinds MS, TS, TU and CS the fixed part only); 0 means no fixed length.
// A venue offset of 0 means the kind carries no venue id.
struct ExchangeKindInfo {
    char first;
    char second;
    ExchangeMessageKind kind;
    int fixed_length;
    int venue_offset;
};

inline constexpr std::array<ExchangeKindInfo, 38> kExchangeKinds{{
    {'M', 'B', EXCHANGE_KIND_MB, 253, 22}, {'M', 'C', EXCHANGE_KIND_MC, 138, 22},
    {'M', 'D', EXCHANGE_KIND_MD, 244, 22}, {'M', 'I', EXCHANGE_KIND_MI, 258, 22},
    {'M', 'F', EXCHANGE_KIND_MF, 177, 22}, {'M', 'X', EXCHANGE_KIND_MX, 356, 22},
    {'T', 'B', EXCHANGE_KIND_TB, 327, 22}, {'T', 'C', EXCHANGE_KIND_TC, 217, 22},
    {'T', 'D', EXCHANGE_KIND_TD, 303, 22}, {'T', 'F', EXCHANGE_KIND_TF, 346, 22},
    {'T', 'X', EXCHANGE_KIND_TX, 72, 22},  {'T', 'H', EXCHANGE_KIND_TH, 159, 22},
    {'T', 'R', EXCHANGE_KIND_TR, 467, 22}, {'T', 'L', EXCHANGE_KIND_TL, 39, 0},
    {'C', 'A', EXCHANGE_KIND_CA, 79, 2},   {'C', 'D', EXCHANGE_KIND_CD, 74, 2},
    {'C', 'C', EXCHANGE_KIND_CC, 9, 2},    {'C', 'B', EXCHANGE_KIND_CB, 7, 2},
    {'C', 'H', EXCHANGE_KIND_CH, 177, 3},  {'M', 'S', EXCHANGE_KIND_MS, 53, 22},
    {'T', 'S', EXCHANGE_KIND_TS, 65, 22},  {'T', 'U', EXCHANGE_KIND_TU, 65, 22},
    {'C', 'S', EXCHANGE_KIND_CS, 21, 6},   {'M', 'A', EXCHANGE_KIND_MA, 197, 22},
    {'M', 'E', EXCHANGE_KIND_ME, 94, 22},  {'T', 'A', EXCHANGE_KIND_TA, 233, 22},
    {'M', 'J', EXCHANGE_KIND_MJ, 74, 22},  {'T', 'J', EXCHANGE_KIND_TJ, 98, 25},
    {'T', 'P', EXCHANGE_KIND_TP, 98, 26},  {'T', 'K', EXCHANGE_KIND_TK, 105, 22},
    {'T', 'N', EXCHANGE_KIND_TN, 80, 22},  {'T', 'M', EXCHANGE_KIND_TM, 78, 22},
    {'T', 'O', EXCHANGE_KIND_TO, 93, 0},   {'U', 'R', EXCHANGE_KIND_UR, 0, 0},
    {'U', 'U', EXCHANGE_KIND_UU, 0, 0},    {'R', 'I', EXCHANGE_KIND_RI, 0, 0},
    {'R', 'O', EXCHANGE_KIND_RO, 0, 0},    {'S', 'R', EXCHANGE_KIND_SR, 8, 0},
}};

namespace exchange_kind_detail {

// The row of a code or a kind; the row of kind 0 (all zero) when there is none.
inline constexpr ExchangeKindInfo kNoKind{0, 0, UNKNOWN_EXCHANGE_KIND, 0, 0};

// Every code is two capitals, so a code's row is found with one read of a table by its
// letters (first * 26 + second), which every text the gateway and the codec take passes.
inline constexpr unsigned kCodeLetters = 26;

constexpr bool CodesAreCapitals() {
    for (const auto& row : kExchangeKinds) {
        if (row.first < 'A' || row.first > 'Z' || row.second < 'A' || row.second > 'Z')
            return false;
    }
    return true;
}
static_assert(CodesAreCapitals());
static_assert(std::size(kExchangeKinds) < 255);

// One past the row of each pair of letters; 0 for a pair that is no code. The first row of
// a code counts.
inline constexpr auto kRowByLetters = [] {
    std::array<std::uint8_t, kCodeLetters * kCodeLetters> rows{};
    for (std::size_t i = std::size(kExchangeKinds); i-- > 0;) {
        const auto& row = kExchangeKinds[i];
        rows[static_cast<unsigned>(row.first - 'A') * kCodeLetters +
             static_cast<unsigned>(row.second - 'A')] = static_cast<std::uint8_t>(i + 1);
    }
    return rows;
}();

constexpr ExchangeKindInfo FindByCode(unsigned first, unsigned second) {
    const unsigned a = first - 'A'; // wraps for anything below 'A'
    const unsigned b = second - 'A';
    if (a >= kCodeLetters || b >= kCodeLetters)
        return kNoKind;
    const unsigned at = kRowByLetters[a * kCodeLetters + b];
    return at == 0 ? kNoKind : kExchangeKinds[at - 1];
}

constexpr ExchangeKindInfo FindByKind(std::int32_t kind) {
    if (kind == UNKNOWN_EXCHANGE_KIND) {
        return kNoKind;
    }
    for (const auto& row : kExchangeKinds) {
        if (row.kind == kind) {
            return row;
        }
    }
    return kNoKind;
}

template <class Char> constexpr unsigned LowByte(Char c) {
    return static_cast<unsigned>(static_cast<std::make_unsigned_t<Char>>(c)) & 0xFFu;
}

} // namespace exchange_kind_detail

// The kind that two characters spell; 0 when either low byte is 0 or the pair is no code.
template <class First, class Second>
constexpr ExchangeMessageKind MessageKindFromCode(First first, Second second) {
    const unsigned a = exchange_kind_detail::LowByte(first);
    const unsigned b = exchange_kind_detail::LowByte(second);
    if (a == 0 || b == 0) {
        return UNKNOWN_EXCHANGE_KIND;
    }
    return exchange_kind_detail::FindByCode(a, b).kind;
}

namespace exchange_kind_detail {

template <class Char> constexpr ExchangeMessageKind KindOfView(std::basic_string_view<Char> text) {
    if (text.size() < 2 || text[0] == 0 || text[1] == 0) {
        return UNKNOWN_EXCHANGE_KIND;
    }
    return MessageKindFromCode(text[0], text[1]);
}

} // namespace exchange_kind_detail

// The kind of a text by its first two characters; 0 when the text is shorter than two
// characters or one of them is 0 (the whole character, not its low byte). Nothing after
// the code is examined.
constexpr ExchangeMessageKind MessageKindOfText(std::string_view text) {
    return exchange_kind_detail::KindOfView(text);
}
constexpr ExchangeMessageKind MessageKindOfText(std::u16string_view text) {
    return exchange_kind_detail::KindOfView(text);
}
// Null-terminated texts; a null pointer has no kind.
constexpr ExchangeMessageKind MessageKindOfText(const char* text) {
    if (text == nullptr || text[0] == 0 || text[1] == 0) {
        return UNKNOWN_EXCHANGE_KIND;
    }
    return MessageKindFromCode(text[0], text[1]);
}
constexpr ExchangeMessageKind MessageKindOfText(const char16_t* text) {
    if (text == nullptr || text[0] == 0 || text[1] == 0) {
        return UNKNOWN_EXCHANGE_KIND;
    }
    return MessageKindFromCode(text[0], text[1]);
}

// The name the gateway's callers use for the UTF-16 form.
constexpr ExchangeMessageKind MessageKindFromText(const char16_t* text) {
    return MessageKindOfText(text);
}
constexpr ExchangeMessageKind MessageKindFromText(std::u16string_view text) {
    return MessageKindOfText(text);
}

// Characters of the whole message (code included); 0 for kinds without a fixed length and
// for numbers that are no kind.
constexpr int FixedMessageLength(std::int32_t kind) {
    return exchange_kind_detail::FindByKind(kind).fixed_length;
}

// 0-based position of the 4-character venue id; 0 when the kind carries none.
constexpr int VenueIdOffset(std::int32_t kind) {
    return exchange_kind_detail::FindByKind(kind).venue_offset;
}

inline constexpr std::size_t kVenueIdLength = 4;

namespace exchange_kind_detail {

template <class Char>
constexpr std::basic_string_view<Char> VenueOfView(std::basic_string_view<Char> text) {
    const int offset = VenueIdOffset(KindOfView(text));
    if (offset <= 0 || text.size() < static_cast<std::size_t>(offset) + kVenueIdLength) {
        return {};
    }
    return text.substr(static_cast<std::size_t>(offset), kVenueIdLength);
}

} // namespace exchange_kind_detail

// The 4 characters of the venue id, as they stand (blanks included), viewed inside the
// text. Empty when the kind carries no venue id, and when the text is too short to hold
// all four: nothing beyond the text is read.
constexpr std::string_view ExtractVenueId(std::string_view text) {
    return exchange_kind_detail::VenueOfView(text);
}
constexpr std::u16string_view ExtractVenueId(std::u16string_view text) {
    return exchange_kind_detail::VenueOfView(text);
}
constexpr std::string_view ExtractVenueId(const char* text) {
    return text ? ExtractVenueId(std::string_view(text)) : std::string_view();
}
constexpr std::u16string_view ExtractVenueId(const char16_t* text) {
    return text ? ExtractVenueId(std::u16string_view(text)) : std::u16string_view();
}
