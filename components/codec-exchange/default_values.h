#pragma once
// The DefaultValues setting: pairs "tag=value" each ended by SOH or "|", taken apart into
// the store of default texts by field. Two tags also switch the process-wide flags.
#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/layout_engine.h"

#include <set>
#include <string>
#include <string_view>

namespace mvr::xc {

// The longest value a pair may hold.
inline constexpr std::size_t kMaxDefaultValueLength = 32768;

// Fills `store` (first value of a tag wins). False at the first malformed pair; the
// pairs before it stay. A pair with the tag 30001 ends the list like its end.
bool ParseDefaultValues(std::u16string_view text, DefaultValues& store, CodecFlags& flags);

// An export list: pieces cut at every "," and blank, empty ones dropped.
std::set<std::u16string> ParseExportKey(std::u16string_view text);

} // namespace mvr::xc
