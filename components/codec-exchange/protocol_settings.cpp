/*
 * Reads the exchange codec's start-up settings from the config-and-log component into a
 * ProtocolSettings. ReadSettings sets up the reporter and the codec's braced CLSID text first. It
 * then builds a Sections helper that looks each field up in the scheduler's protocol section and,
 * failing that, in the codec's own section under Protocols. Parcel is read from the root section
 * and must parse as a class id, and DefaultValues must exist, though a failure to parse it is only
 * reported. The process-wide flags are switched on as the settings say, and the export filter is
 * filled only when ExportCX is nonzero.
 */
#include "components/codec-exchange/protocol_settings.h"

#include "components/codec-exchange/codec_flags.h"
#include "components/codec-exchange/default_values.h"
#include "interfaces/classes.h"
#include "platform/com/activation.h"

namespace mvr::xc {

namespace {

// The scheduler's section first, then the codec's own.
class Sections {
public:
    Sections(IConfigAndReport* config, std::u16string_view scheduler, std::u16string_view creator)
        : config_(config) {
        own_ = u"Schedulers\\";
        own_ += scheduler;
        own_ += u"\\Protocols\\MVR5 Protocol";
        fallback_ = u"Protocols\\";
        fallback_ += creator;
    }

    // The fallback is tried on any failure of the own section, and its result, success or failure,
    // is what the caller gets.
    HRESULT String(std::u16string_view field, std::u16string& out) const {
        if (SUCCEEDED(ReadString(own_, field, out)))
            return S_OK;
        return ReadString(fallback_, field, out);
    }

    // A field missing from both sections reads as 0, so a caller cannot tell it from a stored
    // zero.
    ULONG Number(std::u16string_view field) const {
        ULONG value = 0;
        if (FAILED(ReadNumber(own_, field, value)) && FAILED(ReadNumber(fallback_, field, value)))
            return 0;
        return value;
    }

    // A configured string up to its first NUL (stored strings keep their terminator).
    HRESULT ReadString(const std::u16string& section, std::u16string_view field,
                       std::u16string& out) const {
        // Each name is wrapped as a Bstr for the COM call; `out` is left as it was when the call
        // fails.
        const Bstr section_text(section);
        const Bstr field_text(field);
        Bstr value;
        const HRESULT hr =
            config_->GetConfigString(section_text.Get(), field_text.Get(), value.Put());
        if (FAILED(hr))
            return hr;
        const std::u16string_view text = value.View();
        // find gives npos when there is no NUL, and substr then keeps the whole text.
        out.assign(text.substr(0, text.find(u'\0')));
        return hr;
    }

private:
    // Writes `out` only on success, which lets Number try the second section with the same
    // variable.
    HRESULT ReadNumber(const std::u16string& section, std::u16string_view field, ULONG& out) const {
        const Bstr section_text(section);
        const Bstr field_text(field);
        ULONG value = 0;
        const HRESULT hr = config_->GetConfigNumber(section_text.Get(), field_text.Get(), &value);
        if (SUCCEEDED(hr))
            out = value;
        return hr;
    }

    // Used only while ReadSettings runs, since the Sections object is local to that call.
    IConfigAndReport* config_;
    std::u16string own_;
    std::u16string fallback_;
};

} // namespace

HRESULT ReadSettings(IConfigAndReport* config, std::u16string_view scheduler,
                     ProtocolSettings& out) {
    // A null config is refused before anything in `out` is touched.
    if (!config)
        return E_POINTER;
    // The reporter is set up first so that the DefaultValues parse failure below can already be
    // reported.
    out.reporter = Reporter(ComPtr<IConfigAndReport>(config), std::u16string(scheduler));
    out.creator = FormatGuidW(classes::kCTCI3_Protocol.clsid);
    out.scheduler_text = Bstr(scheduler);
    out.creator_text = Bstr(out.creator);
    // Built from out.creator, so the fallback section is named by the codec's CLSID.
    const Sections sections(config, scheduler, out.creator);

    std::u16string parcel;
    // An empty section name reads Parcel from the root, with no fallback; a failure here returns
    // with `out` only partly filled.
    if (const HRESULT hr = sections.ReadString(u"", u"Parcel", parcel); FAILED(hr))
        return hr;
    if (const HRESULT hr = CLSIDFromString(parcel.c_str(), &out.message_class); FAILED(hr))
        return hr;

    std::u16string defaults;
    if (const HRESULT hr = sections.String(u"DefaultValues", defaults); FAILED(hr))
        return hr;
    out.use94_reject_on_md = sections.Number(u"Use94RejctOnMD") != 0;
    CodecFlags& flags = ProcessFlags();
    // A DefaultValues text that does not parse is reported with S_OK and does not fail the read.
    if (!ParseDefaultValues(defaults, out.defaults, flags))
        out.reporter.Error(S_OK, u"ParseDefaultValues", u"Error trying to parse default values");
    // The settings only ever switch the flags on: another codec in the process may rely
    // on them.
    if (sections.Number(u"UseInt4Volume") != 0)
        flags.volume_as_int.store(true);
    if (sections.Number(u"SummerTime") != 0)
        flags.summer_time.store(true);

    // Reset first, so an inactive export keeps no codes or venues from an earlier fill of `out`.
    out.exports = ExportFilter{};
    out.exports.active = sections.Number(u"ExportCX") != 0;
    if (out.exports.active) {
        std::u16string text;
        // A missing ExportedCX leaves the codes empty, as reset above.
        if (SUCCEEDED(sections.String(u"ExportedCX", text)))
            out.exports.codes = ParseExportKey(text);
        // A missing ExportedVenues means every venue; the same text variable is reused after the
        // codes were read.
        if (FAILED(sections.String(u"ExportedVenues", text)))
            text = u"*";
        out.exports.venues = ParseExportKey(text);
        // An ExportedVenues that parses to no venue falls back to every venue as well.
        if (out.exports.venues.empty())
            out.exports.venues = {u"*"};
    }
    return S_OK;
}

} // namespace mvr::xc
