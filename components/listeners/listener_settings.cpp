/*
 * Reads a listener's configuration through IConfigAndReport into a ListenerSettings.
 * SettingsReader builds both section paths once; it reads each value from the scheduler section
 * and falls back to the component section unless the value is scheduler-only. ReadSettings checks
 * Parcel, then reads the timeout, addresses, ids, outbound authentication and protocol. It then
 * creates and initialises the codec and validates its header size, and the first failure ends the
 * read with that code. AttachAndRead attaches the reporter before reading and reads into a fresh
 * object, so a failed read leaves the caller's settings untouched.
 */
#include "components/listeners/listener_settings.h"

#include "platform/com/activation.h"
#include "platform/text/convert.h"

#include <algorithm>

namespace mvr::listeners {

namespace {

// The codec-CLSID report keeps the module text its readers look for.
constexpr std::u16string_view kCodecReportModule = u"KOV3_Trader";

class SettingsReader {
public:
    SettingsReader(IConfigAndReport* config, std::u16string_view scheduler, std::u16string_view key)
        : config_(config), scheduler_section_(u"Schedulers\\" + std::u16string(scheduler) +
                                              u"\\Listeners\\" + std::u16string(key)),
          component_section_(u"Listeners\\" + std::u16string(key)) {}

    HRESULT Number(const char16_t* name, DWORD& out, bool scheduler_only = false) const {
        // out is assigned only on success. An optional value that is absent therefore keeps the
        // default it came in with, which ReadLogonBounds and QueueReplies rely on.
        ULONG value = out;
        HRESULT hr =
            config_->GetConfigNumber(Bstr(scheduler_section_).Get(), Bstr(name).Get(), &value);
        // When the fallback read also fails, its code is the one returned.
        if (FAILED(hr) && !scheduler_only)
            hr = config_->GetConfigNumber(Bstr(component_section_).Get(), Bstr(name).Get(), &value);
        if (SUCCEEDED(hr))
            out = value;
        return hr;
    }

    HRESULT Text(const char16_t* name, std::u16string& out, bool scheduler_only = false) const {
        return TextIn(scheduler_section_, name, out,
                      scheduler_only ? nullptr : &component_section_);
    }

    HRESULT TextIn(const std::u16string& section, const char16_t* name, std::u16string& out,
                   const std::u16string* fallback = nullptr) const {
        Bstr value;
        HRESULT hr = config_->GetConfigString(Bstr(section).Get(), Bstr(name).Get(), value.Put());
        if (FAILED(hr) && fallback)
            hr = config_->GetConfigString(Bstr(*fallback).Get(), Bstr(name).Get(), value.Put());
        // A stored terminator is not part of the value.
        if (SUCCEEDED(hr))
            out = std::u16string(value.View().substr(0, value.View().find(u'\0')));
        return hr;
    }

    HRESULT Port(const char16_t* name, std::uint16_t& out) const {
        DWORD value = out;
        const HRESULT hr = Number(name, value);
        if (SUCCEEDED(hr))
            out = static_cast<std::uint16_t>(value & 0xFFFF);
        return hr;
    }

    // An 8-bit text (Latin-1) of at most `limit` bytes; longer is refused, not cut.
    HRESULT Narrow(const char16_t* name, std::string& out, std::size_t limit,
                   const Reporter& reports, bool scheduler_only = false) const {
        std::u16string value;
        const HRESULT hr = Text(name, value, scheduler_only);
        if (FAILED(hr))
            return hr;
        // The limit counts UTF-16 units before narrowing. With the outbound limit of 63, a
        // 64-character address is refused with E_INVALIDARG after an error report.
        if (value.size() > limit) {
            reports.Error(
                E_INVALIDARG, u"Initialize",
                text::FormatW(u"%s is longer than %d characters.", name, static_cast<int>(limit)));
            return E_INVALIDARG;
        }
        out = text::Narrow(value);
        return S_OK;
    }

private:
    IConfigAndReport* config_;
    std::u16string scheduler_section_;
    std::u16string component_section_;
};

// Both optional; a bound of 0 would refuse every counterparty, and more connections than
// the wait can watch cannot be held.
void ReadLogonBounds(const SettingsReader& r, ListenerSettings& s) {
    // The return code is ignored, so an absent value keeps 16. The clamp then turns 0 into 1 and
    // 100 into 60.
    r.Number(u"MaxPendingConnections", s.max_pending);
    s.max_pending = std::clamp<DWORD>(s.max_pending, 1, kMaxPendingLimit);
    r.Number(u"LogonTimeout", s.logon_timeout_ms);
    // A stored 0 falls back to the default of a fresh ListenerSettings (10000 ms).
    if (s.logon_timeout_ms == 0)
        s.logon_timeout_ms = ListenerSettings{}.logon_timeout_ms;
}

HRESULT ReadAddresses(ListenerKind kind, const SettingsReader& r, const Reporter& reports,
                      ListenerSettings& s) {
    // Inbound addresses may be up to 32767 characters and outbound ones up to 63. The same limit
    // applies to ThisAddress.
    const std::size_t limit =
        kind == ListenerKind::inbound ? kMaxInboundAddress : kMaxOutboundAddress;
    HRESULT hr = S_OK;
    if (kind == ListenerKind::inbound) {
        if (FAILED(hr = r.Port(u"ClientPort", s.client_port)) ||
            FAILED(hr = r.Narrow(u"ClientAddress", s.client_address, kMaxInboundAddress, reports)))
            return hr;
    } else {
        if (FAILED(hr = r.Port(u"ServerPort", s.server_port)))
            return hr;
        // The result is ignored, so QueueReplies stays 0 when absent.
        r.Number(u"QueueReplies", s.queue_replies); // optional
        if (FAILED(hr = r.Narrow(u"ServerAddress", s.server_address, limit, reports)))
            return hr;
    }
    // Only InboundLink reads the logon bounds.
    if (kind == ListenerKind::inbound)
        ReadLogonBounds(r, s);
    if (FAILED(hr = r.Port(u"ThisPort", s.this_port)) ||
        FAILED(hr = r.Narrow(u"ThisAddress", s.this_address, limit, reports)))
        return hr;
    return S_OK;
}

// Both values or neither; a size beyond the text would send bytes from past its end.
HRESULT ReadAuthentication(const SettingsReader& r, const Reporter& reports, ListenerSettings& s) {
    std::string text;
    DWORD size = 0;
    // Both values are read from the scheduler section only. A text over 511 characters fails
    // Narrow after its report, and here counts the same as an absent text.
    const bool have_text =
        SUCCEEDED(r.Narrow(u"AuthenticationMessage", text, kMaxAuthentication, reports, true));
    const bool have_size = SUCCEEDED(r.Number(u"AuthenticationMessageSize", size, true));
    // The fields are cleared first, so a missing pair leaves no authentication from an earlier
    // read.
    s.authentication.clear();
    s.authentication_size = 0;
    if (!have_text || !have_size)
        return S_OK;
    // For example, text "abc" with size 5 is refused. With size 2, only "ab" is kept for sending.
    if (size > text.size()) {
        reports.Error(E_INVALIDARG, u"Initialize",
                      u"AuthenticationMessageSize is larger than AuthenticationMessage.");
        return E_INVALIDARG;
    }
    s.authentication = std::move(text);
    s.authentication_size = size;
    return S_OK;
}

HRESULT CreateCodec(IConfigAndReport* config, std::u16string_view scheduler,
                    const SettingsReader& r, const Reporter& reports, ListenerSettings& s) {
    // For protocol P the section is Schedulers\<scheduler>\Protocols\P, with no component-section
    // fallback.
    const std::u16string section =
        u"Schedulers\\" + std::u16string(scheduler) + u"\\Protocols\\" + s.protocol;
    std::u16string clsid_text;
    if (const HRESULT hr = r.TextIn(section, u"CLSID", clsid_text); FAILED(hr)) {
        // This failure is reported under kCodecReportModule rather than this listener's module.
        reports.ErrorAs(kCodecReportModule, hr, u"Initialize",
                        u"IConfigAndReport::GetConfigString(PROTOCOL_CLSID_WSTR) error.");
        return hr;
    }
    CLSID clsid{};
    // A malformed CLSID text and a failed creation or initialisation return their code without a
    // report.
    if (const HRESULT hr = CLSIDFromString(clsid_text.c_str(), &clsid); FAILED(hr))
        return hr;
    ComPtr<IProtocol> codec;
    if (const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IProtocol::iid, codec.PutVoid());
        FAILED(hr))
        return hr;
    if (const HRESULT hr = codec->Initialize(config, Bstr(scheduler).Get()); FAILED(hr))
        return hr;
    // s.codec is set only after Initialize succeeds, so a half-set-up codec is never kept.
    s.codec = std::move(codec);
    return S_OK;
}

} // namespace

HRESULT ReadSettings(ListenerKind kind, IConfigAndReport* config, std::u16string_view scheduler,
                     std::u16string_view key, const Reporter& reports, ListenerSettings& s) {
    if (!config)
        return E_INVALIDARG;
    const SettingsReader r(config, scheduler, key);
    {
        std::u16string parcel;
        // Parcel is read from the empty section name with no fallback. It only has to parse as a
        // CLSID, and the parsed value is discarded.
        if (const HRESULT hr = r.TextIn(u"", u"Parcel", parcel); FAILED(hr))
            return hr;
        CLSID ignored{};
        if (const HRESULT hr = CLSIDFromString(parcel.c_str(), &ignored); FAILED(hr))
            return hr;
    }
    HRESULT hr = S_OK;
    // Timeout is required here. Its absence from both sections ends the read before any address is
    // looked at.
    if (FAILED(hr = r.Number(u"Timeout", s.timeout_ms)) ||
        FAILED(hr = ReadAddresses(kind, r, reports, s)) ||
        FAILED(hr = r.Text(u"CompID", s.comp_id)) || FAILED(hr = r.Text(u"SubID", s.sub_id)))
        return hr;
    if (kind == ListenerKind::outbound && FAILED(hr = ReadAuthentication(r, reports, s)))
        return hr;
    if (FAILED(hr = r.Text(u"Protocol", s.protocol)) ||
        FAILED(hr = CreateCodec(config, scheduler, r, reports, s)) ||
        FAILED(hr = r.Text(u"ListenerName", s.name)))
        return hr;
    INT header_size = 0;
    VARIANT_BOOL included = VARIANT_FALSE;
    // s.codec is non-null here because CreateCodec succeeded.
    if (FAILED(hr = s.codec->GetHeaderInfo(&header_size, &included)))
        return hr;
    // A header that does not fit the buffer cannot be framed at all.
    if (header_size <= 0 || header_size >= kBufferSize) {
        reports.Error(E_FAIL, u"Initialize", u"IProtocol::GetHeaderInfo() gives an unusable size.");
        return E_FAIL;
    }
    // Here header_size lies in 1..32767, for example 20 with a 32768-byte buffer.
    s.header_size = header_size;
    // Only the exact VARIANT_TRUE counts as included.
    s.header_included = included == VARIANT_TRUE;
    return S_OK;
}

HRESULT AttachAndRead(ListenerKind kind, IConfigAndReport* config, BSTR scheduler, BSTR key,
                      Reporter& reports, ListenerSettings& settings) {
    // Attaching first sends the read's own error reports to the config component. The attachment
    // stays in place even when the read fails.
    reports.Attach(ComPtr<IConfigAndReport>(config), std::u16string(BstrView(scheduler)));
    ListenerSettings read;
    if (const HRESULT hr =
            ReadSettings(kind, config, BstrView(scheduler), BstrView(key), reports, read);
        FAILED(hr))
        return hr;
    // The caller's settings change only here, after a complete successful read.
    settings = std::move(read);
    return S_OK;
}

} // namespace mvr::listeners
