/*
 * Receives the gateway's notifications for the trader and turns each one into a trace note or a
 * hand-off to the replay gate. Exchange texts reach the gate through NewDataMessage, and the
 * HRESULT the gate returns is what the caller gets back. NewCTCIMessage forwards to that same
 * path, with the text marked as not sent, only when the sink was built without the admin flag. The
 * other notices write a start note and an end note and always answer S_OK.
 */
#include "components/trader-gateway/link_sink.h"

#include "platform/com/guarded.h"

namespace mvr::trader {

HRESULT LinkSink::NewCTCIMessage(LONG connection, BSTR text, ULONG id, ULONGLONG created,
                                 ULONGLONG transmitted) {
    gate_->Note(u"NewCTCIMessage", u"NewCTCIMessage Start ...");
    // Stays S_OK when the admin flag drops the copy, so the caller still sees success.
    HRESULT hr = S_OK;
    if (!use_admin_)
        hr = NewDataMessage(connection, text, id, VARIANT_FALSE, created, transmitted);
    gate_->Note(u"NewCTCIMessage", u"NewCTCIMessage End ...");
    return hr;
}

HRESULT LinkSink::NewDataMessage(LONG connection, BSTR text, ULONG id, VARIANT_BOOL sent,
                                 ULONGLONG created, ULONGLONG transmitted) {
    return Guarded([&] {
        return gate_->Live({std::u16string(BstrView(text)), id, created, transmitted,
                            static_cast<std::int16_t>(connection), sent});
    });
}

HRESULT LinkSink::NewKOVMessage(BSTR text) {
    gate_->Note(u"NewKOVMessage", u"NewKOVMessage Start ...");
    gate_->Note(u"NewKOVMessage", BstrView(text));
    // A terminated trader leaves right after the text.
    if (gate_->Ended())
        return S_OK;
    gate_->Note(u"NewKOVMessage", u"NewKOVMessage End ...");
    return S_OK;
}

HRESULT LinkSink::NewCCMMessage(LONG, BSTR, LONG, ULONGLONG) {
    gate_->Note(u"NewCCMMessage", u"NewCCMMessage Start ...");
    gate_->Note(u"NewCCMMessage", u"NewCCMMessage End ...");
    return S_OK;
}

HRESULT LinkSink::NewUser(BSTR, LONG) {
    gate_->Note(u"NewUser", u"NewUser Start ...");
    gate_->Note(u"NewUser", u"NewUser End ...");
    return S_OK;
}

HRESULT LinkSink::NewKOVError(BSTR, HRESULT) {
    gate_->Note(u"NewKOVError", u"NewKOVError Start ...");
    gate_->Note(u"NewKOVError", u"NewKOVError End ...");
    return S_OK;
}

} // namespace mvr::trader
