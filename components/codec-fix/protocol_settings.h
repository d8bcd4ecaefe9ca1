#pragma once
// What the codec reads when it is initialised, read-only afterwards.
#include "components/codec-fix/reporter.h"

#include <string>
#include <string_view>

namespace mvr::fix {

inline constexpr ULONG kDefaultMaxValidTagId = 6002; // EndOfFields
inline constexpr std::size_t kMaxVersionLength = 511;

struct ProtocolSettings {
    Reporter reporter;
    std::u16string creator; // the codec's own CLSID, braced
    std::u16string version; // BeginString, expected and written
    ULONG max_valid_tag_id = kDefaultMaxValidTagId;
    CLSID message_class = GUID_NULL;
    // The texts every new message is given, kept as strings once.
    Bstr scheduler_text;
    Bstr creator_text;
    Bstr empty_text{u""};
};

// Reads `Version` and `MaxValidTagId` from the scheduler's section, falling back to the
// codec's own section, and the root value `Parcel`. A missing Version or Parcel, or a
// Parcel that is no class id, is returned as it failed.
HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler,
                     ProtocolSettings& out);

} // namespace mvr::fix
