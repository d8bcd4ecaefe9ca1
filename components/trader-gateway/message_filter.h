#pragma once
// The filters that narrow a whole member's exchange messages down to what the trader's
// client should see: FilterIn names the venue keys and codes admitted, FilterOut those
// excluded again. Built once at initialisation and read-only afterwards, so the
// notification threads read them without a lock.
#include "platform/base/hresult.h"

#include <map>
#include <set>
#include <string>
#include <string_view>

namespace mvr::trader {

// Key (venue id, or "*" for every key not listed) to its codes ("*" for every code).
using FilterTable = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

// ERROR_BAD_CONFIGURATION as an HRESULT: the expression does not follow the grammar.
inline constexpr HRESULT kBadFilterExpression = static_cast<HRESULT>(0x8007064A);

// Parses `[KEY,...](CODE,...)` groups into `table`; on a malformed expression the table is
// left empty, never partly filled.
HRESULT ParseFilterIn(std::u16string_view expression, FilterTable& table);

class MessageFilter {
public:
    // An empty FilterIn admits everything; an empty FilterOut excludes nothing.
    MessageFilter() : MessageFilter(FilterTable{}, FilterTable{}) {}
    MessageFilter(FilterTable filter_in, FilterTable filter_out);

    // True when the exchange text is to be refused. Texts without a code or a venue key
    // always pass.
    bool PassMessage(std::u16string_view text) const;

private:
    FilterTable in_, out_;
};

} // namespace mvr::trader
