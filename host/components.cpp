/*
 * Builds a scheduler's listeners and its trader from configuration, and terminates them with each
 * call bounded. CreateComponents creates and initializes one listener per key under the
 * scheduler's Listeners section, in listed order, then the trader, and stops at the first failure
 * with its code, leaving already made components in the set. Each Initialize runs between
 * gate.Enter and gate.Leave, and a refused Enter ends creation with E_ABORT. TerminateComponents
 * ends listeners first, then the trader.
 */
#include "host/components.h"

#include "host/bounded_call.h"
#include "host/scheduler_settings.h"
#include "platform/com/activation.h"
#include "platform/com/enumvariant.h"
#include "platform/com/variant.h"
#include "platform/debug/output.h"
#include "platform/text/format.h"

namespace mvr::host {
namespace {

// Variants asked for per Next call; a batch smaller than this marks the end of the enumeration.
constexpr ULONG kEnumBatch = 64;

// A configuration string as text: the stored terminating NUL is not part of it.
std::u16string ConfigText(BSTR value) {
    std::u16string_view text = BstrView(value);
    // Everything from the first NUL on is cut: a stored value of abc, a NUL and more units yields
    // abc; a value with no NUL is kept whole.
    if (const auto nul = text.find(u'\0'); nul != std::u16string_view::npos)
        text = text.substr(0, nul);
    return std::u16string(text);
}

HRESULT ListenerKeys(const Reporter& reporter, std::vector<std::u16string>& keys) {
    const Bstr section(SchedulerSection(BstrView(reporter.Scheduler())) + u"\\Listeners");
    ComPtr<IUnknown> unknown;
    if (const HRESULT hr = reporter.Config()->GetConfigEnumKeys(section.Get(), unknown.Put());
        FAILED(hr))
        return hr;
    ComPtr<IEnumVARIANT> items;
    if (const HRESULT hr = unknown.As(items); FAILED(hr))
        return hr;
    for (;;) {
        std::vector<Variant> batch(kEnumBatch);
        ULONG fetched = 0;
        if (const HRESULT hr = items->Next(kEnumBatch, batch.data(), &fetched); FAILED(hr))
            return hr;
        // The i < kEnumBatch bound keeps an enumerator that reports more than it was asked for
        // from indexing past the batch.
        for (ULONG i = 0; i < fetched && i < kEnumBatch; ++i) {
            // Any item that is not a string fails the whole listing, leaving keys holding those
            // read before it.
            if (batch[i].vt != VT_BSTR)
                return E_FAIL;
            keys.emplace_back(BstrView(batch[i].bstrVal));
        }
        if (fetched < kEnumBatch)
            return S_OK;
    }
}

HRESULT CreateListener(const Reporter& reporter, ILRHook* hook, const std::u16string& key,
                       ComponentSet& set, StartGate& gate) {
    IConfigAndReport* config = reporter.Config();
    const Bstr section(SchedulerSection(BstrView(reporter.Scheduler())) + u"\\Listeners\\" + key);
    Bstr value;
    // A listener whose CLSID read does not return S_OK, or returns a null value, takes its class
    // from its key name.
    std::u16string classText = key;
    if (config->GetConfigString(section.Get(), Bstr(u"CLSID").Get(), value.Put()) == S_OK &&
        !value.IsNull())
        classText = ConfigText(value.Get());
    CLSID clsid{};
    if (const HRESULT hr = CLSIDFromString(classText.c_str(), &clsid); FAILED(hr)) {
        debug::Output(text::FormatW(
            u"CScheduler::InitializeListener(CLSIDFromString error. Class: %s, Error: 0x%x)",
            classText, hr));
        return hr;
    }
    ListenerEntry entry;
    if (const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IListener::iid, entry.listener.PutVoid());
        FAILED(hr))
        return hr;
    // The gate is entered only after the object exists; a refused entry drops the new listener
    // without adding it to the set.
    if (!gate.Enter())
        return E_ABORT;
    const HRESULT hr = entry.listener->Initialize(config, reporter.Scheduler(), Bstr(key).Get(),
                                                  hook, entry.compid.Put(), entry.subid.Put());
    gate.Leave();
    if (FAILED(hr)) {
        debug::Output(text::FormatW(
            u"CScheduler::InitializeListener(IListener::Initialize error. Class: %s, Error: 0x%x)",
            classText, hr));
        return hr;
    }
    // Only an initialized listener joins the set, so TerminateComponents never reaches one whose
    // Initialize failed.
    set.listeners.push_back(std::move(entry));
    return S_OK;
}

HRESULT CreateTrader(const Reporter& reporter, ILRHook* hook, ComponentSet& set, StartGate& gate) {
    IConfigAndReport* config = reporter.Config();
    const Bstr section(SchedulerSection(BstrView(reporter.Scheduler())) + u"\\Trader");
    Bstr value;
    // Unlike a listener, the trader must have a CLSID value; a failed read ends creation.
    if (const HRESULT hr =
            config->GetConfigString(section.Get(), Bstr(u"CLSID").Get(), value.Put());
        FAILED(hr))
        return hr;
    const std::u16string classText = ConfigText(value.Get());
    CLSID clsid{};
    if (const HRESULT hr = CLSIDFromString(classText.c_str(), &clsid); FAILED(hr))
        return hr;
    if (const HRESULT hr =
            CoCreateInstance(clsid, nullptr, CLSCTX_ALL, ITrader::iid, set.trader.PutVoid());
        FAILED(hr))
        return hr;
    if (!gate.Enter(set.trader))
        return E_ABORT;
    const HRESULT hr = set.trader->Initialize(config, reporter.Scheduler(), hook,
                                              set.trader_compid.Put(), set.trader_subid.Put());
    const bool going_on = gate.Leave();
    // A failed Initialize keeps its own code; a successful one becomes E_ABORT when Leave returns
    // false, though set.trader stays assigned.
    return FAILED(hr) || going_on ? hr : E_ABORT;
}

void ReportAbandoned(const Reporter& reporter, std::u16string_view function,
                     std::u16string_view what, std::chrono::milliseconds bound) {
    reporter.Error(HRESULT_FROM_WIN32(ERROR_TIMEOUT), function,
                   text::FormatW(u"%s::Terminate did not return within %u ms; it is abandoned.",
                                 what, static_cast<unsigned>(bound.count())));
}

} // namespace

HRESULT CreateComponents(const Reporter& reporter, ILRHook* hook, ComponentSet& set,
                         StartGate& gate) {
    if (!reporter.Config())
        return E_POINTER;
    std::vector<std::u16string> keys;
    if (const HRESULT hr = ListenerKeys(reporter, keys); FAILED(hr))
        return hr;
    for (const auto& key : keys) {
        if (const HRESULT hr = CreateListener(reporter, hook, key, set, gate); FAILED(hr))
            return hr;
    }
    if (const HRESULT hr = CreateTrader(reporter, hook, set, gate); FAILED(hr))
        return hr;
    return S_OK;
}

void TerminateComponents(const ComponentSet& set, const Reporter& reporter,
                         std::chrono::milliseconds bound, std::u16string_view function) {
    for (const auto& entry : set.listeners) {
        // The lambda holds its own copy of the listener pointer, so an abandoned worker still has
        // it after TerminateComponents returns.
        if (!CallWithin([listener = entry.listener] { listener->Terminate(); }, bound))
            ReportAbandoned(reporter, function, u"IListener", bound);
    }
    // A null trader, as when creation stopped before it was made, is skipped; listeners are ended
    // regardless.
    if (set.trader &&
        !CallWithin([trader = set.trader] { trader->Terminate(VARIANT_FALSE); }, bound))
        ReportAbandoned(reporter, function, u"ITrader", bound);
}

} // namespace mvr::host
