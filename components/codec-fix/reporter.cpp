/*
 * Sends each report through the config interface as an error, with the texts turned into Bstr.
 * Quoting cuts the description first, and ReceivedText cuts and masks it first; both then go
 * through Error.
 */
#include "components/codec-fix/reporter.h"

#include "components/codec-fix/fix_wire.h"
#include "components/codec-fix/secret_mask.h"

namespace mvr::fix {

namespace {
constexpr std::u16string_view kModule = u"FIX_Protocol";
} // namespace

void Reporter::Error(HRESULT hr, std::u16string_view method,
                     std::u16string_view description) const {
    // Without a config interface nothing is built or sent.
    if (!config_)
        return;
    try {
        const Bstr scheduler(scheduler_);
        const Bstr module(kModule);
        const Bstr function(method);
        const Bstr text(description);
        config_->Report(ERROR_SEVERITY, hr, scheduler.Get(), module.Get(), function.Get(),
                        text.Get());
    } catch (...) {
        // A report that cannot be made must not turn into a second failure.
    }
}

void Reporter::Quoting(HRESULT hr, std::u16string_view method,
                       std::u16string_view description) const {
    Error(hr, method, description.substr(0, kMaxQuotingDescription));
}

void Reporter::ReceivedText(HRESULT hr, std::u16string_view method,
                            std::u16string_view text) const {
    if (!config_)
        return;
    try {
        // MaskSecrets builds a new string, and a throw there is swallowed like one inside Error.
        Error(hr, method, MaskSecrets(text.substr(0, kMaxTextLength)));
    } catch (...) {
    }
}

} // namespace mvr::fix
