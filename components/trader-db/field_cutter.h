#pragma once
// Cuts a fetched tag=value text (fields ended by SOH) into fields.
#include <string>
#include <string_view>
#include <vector>

namespace mvr::dbtrader {

inline constexpr int kEndTag = 30001;
inline constexpr std::size_t kMaxFieldValue = 32768;

struct CutField {
    int tag = 0;
    std::u16string value;
};

struct CutResult {
    std::vector<CutField> fields;
    // False when a malformed field stopped the cut: the fields before it are kept.
    bool complete = true;
};

// Fields 8, 9 and 10 are dropped: the codec writes its own when the message is formatted.
CutResult CutFields(std::u16string_view text);

} // namespace mvr::dbtrader
