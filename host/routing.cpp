/*
 * Delivers one message by comparing its sender and target CompIDs with the trader's. The message
 * goes to the trader unless the trader sent it, then to the matching listener unless it is
 * addressed to the trader. The taken flag records whether a component has become responsible for
 * ending the message; otherwise RouteMessage ends it itself. A stage number lets an exception be
 * traced to its step.
 */
#include "host/routing.h"

#include "interfaces/field_id.h"
#include "interfaces/message_route.h"
#include "platform/com/variant.h"
#include "platform/text/format.h"

namespace mvr::host {
namespace {

constexpr std::size_t kTraceLimit = 255;
constexpr DWORD kErrorNotFound = 1168;
constexpr std::u16string_view kRoute = u"RouteMessage";

// Reads a CompID field: S_OK with the value, S_FALSE when absent, or the failure.
HRESULT ReadCompId(ISMessage* message, FieldID id, std::u16string& value) {
    Variant v;
    const HRESULT hr = message->GetValueByID(id, &v);
    // A field present with a non-string type leaves value as it was (empty at the caller), while
    // the code is still returned.
    if (hr == S_OK && v.vt == VT_BSTR)
        value.assign(BstrView(v.bstrVal));
    return hr;
}

// `ends` when the trader is the message's last consumer: it then ends it whatever it answers.
HRESULT ToTrader(const ComponentSet* set, ISMessage* message, const Reporter& reporter, bool ends,
                 bool& taken) {
    if (!set || !set->trader) {
        reporter.Error(kNoTrader, kRoute, u"No trader exists to take the message.");
        return kNoTrader;
    }
    // Set before the call: a trader given a message addressed to it ends it even if the call fails
    // or throws.
    taken = ends;
    ISMessage* messages[] = {message};
    HRESULT hr = S_OK;
    try {
        hr = set->trader->NewMessages(1, messages);
    } catch (...) {
        reporter.Error(DISP_E_EXCEPTION, kRoute, u"Exception error<101>.");
        return DISP_E_EXCEPTION;
    }
    if (FAILED(hr))
        reporter.Error(hr, kRoute, u"ITrader::NewMessage error.");
    return hr;
}

HRESULT ToListener(const ComponentSet* set, ISMessage* message, const std::u16string& target,
                   const Reporter& reporter, HRESULT result, bool& taken) {
    reporter.Trace(kRoute, text::FormatW(u"Searching for Listener <%s>.", target));
    if (set) {
        for (const auto& entry : set->listeners) {
            // Only the first listener with the CompID gets the message, and its result replaces
            // the trader's.
            if (entry.compid.View() == target) {
                taken = true;
                return entry.listener->NewMessage(message);
            }
        }
    }
    reporter.Error(HRESULT_FROM_WIN32(kErrorNotFound), kRoute,
                   text::FormatW(u"Listener <%s> could not be found.", target));
    // When no listener matches, the trader's result is returned and taken stays false, so the
    // caller drops the message.
    return result;
}

} // namespace

void DropMessage(ISMessage* message) {
    if (!message)
        return;
    message->Terminate();
    message->Release();
}

HRESULT RouteMessage(const ComponentSet* set, ISMessage* message, const Reporter& reporter) {
    if (!message) {
        reporter.Error(E_POINTER, kRoute, u"A null message was handed in.");
        return E_POINTER;
    }
    bool taken = false;
    int stage = 1;
    HRESULT result = S_OK;
    try {
        // With no set, the trader's CompID is empty. A message with neither sender nor target
        // field then passes neither step and is dropped with S_OK.
        const std::u16string traderId(set ? set->trader_compid.View() : std::u16string_view());
        std::u16string target;
        HRESULT hr = MessageTarget(message, traderId, target);
        if (FAILED(hr)) {
            reporter.Error(hr, kRoute, u"ISMessage::GetValueByID(TargetCompID) error.");
            DropMessage(message);
            return hr;
        }
        stage = 2;
        std::u16string sender;
        hr = ReadCompId(message, SenderCompID, sender);
        if (FAILED(hr)) {
            reporter.Error(hr, kRoute, u"ISMessage::GetValueByID(SenderCompID) error.");
            DropMessage(message);
            return hr;
        }
        stage = 3;
        std::u16string line =
            text::FormatW(u"CScheduler::Scheduler(Inside[%s] Message route [%s] --> [%s])",
                          traderId, sender, target);
        if (line.size() > kTraceLimit)
            line.resize(kTraceLimit);
        reporter.Trace(u"Scheduler", line);
        stage = 4;
        // The trader only borrows a message that goes on to a listener.
        if (sender != traderId)
            result = ToTrader(set, message, reporter, target == traderId, taken);
        stage = 5;
        if (target != traderId)
            result = ToListener(set, message, target, reporter, result, taken);
    } catch (...) {
        reporter.Trace(kRoute, text::FormatW(u"Exception error<Point=%d>", stage));
        reporter.Error(DISP_E_EXCEPTION, kRoute, u"Exception error.");
        result = DISP_E_EXCEPTION;
    }
    // This is reached after an exception too, so a message no component took is ended exactly
    // once.
    if (!taken)
        DropMessage(message);
    return result;
}

} // namespace mvr::host
