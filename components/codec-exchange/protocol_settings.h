#pragma once
// What the exchange codec reads when it is initialised, read-only afterwards.
#include "components/codec-exchange/layout_engine.h"
#include "components/codec-exchange/message_choice.h"
#include "components/codec-exchange/reporter.h"

#include <string>
#include <string_view>

namespace mvr::xc {

struct ProtocolSettings {
    Reporter reporter;
    std::u16string creator; // the codec's own CLSID, braced
    CLSID message_class = GUID_NULL;
    DefaultValues defaults;
    bool use94_reject_on_md = false;
    ExportFilter exports;
    // The texts every new message is given, kept as strings once.
    Bstr scheduler_text;
    Bstr creator_text;
};

// Reads the settings from the scheduler's section, falling back to the codec's own, and
// the root value Parcel; switches the process-wide flags on as the settings say. A
// missing Parcel or DefaultValues, or a Parcel that is no class id, is returned as it
// failed.
HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler,
                     ProtocolSettings& out);

} // namespace mvr::xc
