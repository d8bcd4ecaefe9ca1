/*
 * Reads the codec's settings through the config interface. It sets the reporter and creator texts
 * first, then reads Version and MaxValidTagId from the scheduler's own section with the codec's
 * section as fallback, and finally parses the root Parcel value as the message class id.
 */
#include "components/codec-fix/protocol_settings.h"

#include "interfaces/classes.h"
#include "platform/com/activation.h"

namespace mvr::fix {

namespace {

// A configured string up to its first NUL (stored strings keep their terminator).
HRESULT ReadString(IConfigAndReport* config, const std::u16string& section,
                   std::u16string_view field, std::u16string& out) {
    const Bstr section_text(section);
    const Bstr field_text(field);
    Bstr value;
    const HRESULT hr = config->GetConfigString(section_text.Get(), field_text.Get(), value.Put());
    if (FAILED(hr))
        return hr;
    const std::u16string_view text = value.View();
    // The value is cut at its first NUL; with none, find gives npos and substr keeps the whole
    // text.
    out.assign(text.substr(0, text.find(u'\0')));
    return hr;
}

HRESULT ReadNumber(IConfigAndReport* config, const std::u16string& section,
                   std::u16string_view field, ULONG& out) {
    const Bstr section_text(section);
    const Bstr field_text(field);
    // value starts as out and out is only overwritten on success, so a failed read leaves the
    // caller's value in place.
    ULONG value = out;
    const HRESULT hr = config->GetConfigNumber(section_text.Get(), field_text.Get(), &value);
    if (SUCCEEDED(hr))
        out = value;
    return hr;
}

} // namespace

HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler,
                     ProtocolSettings& out) {
    if (!config)
        return E_POINTER;
    // The reporter is set before any read, so the version check below can already report.
    out.reporter = Reporter(ComPtr<IConfigAndReport>(config), std::u16string(scheduler));
    out.creator = FormatGuidW(classes::kFIX_Protocol.clsid);
    out.scheduler_text = Bstr(scheduler);
    out.creator_text = Bstr(out.creator);

    // For scheduler "S1" the own section is Schedulers\S1\Protocols\FIX Protocol; the fallback is
    // "Protocols\" followed by the braced CLSID.
    std::u16string own = u"Schedulers\\";
    own += scheduler;
    own += u"\\Protocols\\FIX Protocol";
    const std::u16string fallback = u"Protocols\\" + out.creator;

    // Only the fallback's error is returned; the own section's failure is dropped.
    if (FAILED(ReadString(config, own, u"Version", out.version))) {
        if (const HRESULT hr = ReadString(config, fallback, u"Version", out.version); FAILED(hr))
            return hr;
    }
    if (out.version.size() > kMaxVersionLength) {
        out.reporter.Error(E_INVALIDARG, u"Initialize", u"Version is longer than 511 characters.");
        return E_INVALIDARG;
    }

    // MaxValidTagId is optional: both reads may fail, their results are ignored, and the default
    // then stays.
    out.max_valid_tag_id = kDefaultMaxValidTagId;
    if (FAILED(ReadNumber(config, own, u"MaxValidTagId", out.max_valid_tag_id)))
        ReadNumber(config, fallback, u"MaxValidTagId", out.max_valid_tag_id);

    std::u16string parcel;
    // The empty section name reads the root value.
    if (const HRESULT hr = ReadString(config, u"", u"Parcel", parcel); FAILED(hr))
        return hr;
    // The parse result of Parcel is what the method returns.
    return CLSIDFromString(parcel.c_str(), &out.message_class);
}

} // namespace mvr::fix
