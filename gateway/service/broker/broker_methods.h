#pragma once
// The broker operations that CBrokerKOV and CAlgoBroker share step for step: only the
// class name in their traces differs, and how a registration is checked before its
// common tail (RegisterChecked).
#include "gateway/service/broker/caller_identity.h"
#include "gateway/service/broker/client_object.h"

namespace mvr4::server {

class BrokerMethods : public ClientObject {
public:
    using ClientObject::ClientObject;

    // `self_check` is the object's own IsConnectionOK, called through its interface.
    template <class SelfCheck>
    HRESULT NewMessage(SHORT connection, BSTR text, ULONGLONG created, ULONG* msg_id,
                       ULONG* ref_num, ULONGLONG* transmitted, SelfCheck self_check) const {
        TraceNewMessage(connection, text);
        if (const HRESULT hr = OutputCheck(msg_id, ref_num, transmitted); FAILED(hr))
            return hr;
        return Shielded(kFatal, [&] {
            LiveRun live;
            if (const HRESULT hr = SendChecks(live); FAILED(hr))
                return hr;
            if (const HRESULT hr = self_check(connection); FAILED(hr))
                return Fail(hr, u"*S* Communication problem (MVR -> COMMS, MVR -> Client).");
            return Send(*live.connectivity, connection, text, created, msg_id, ref_num,
                        transmitted);
        });
    }
    HRESULT IsConnectionOK(SHORT connection) const;
    // With a positive `count`, the first that many lost messages (0: all).
    HRESULT GetLostMessages(SHORT connection, ULONG msg_id, LONG count, SAFEARRAY** texts,
                            SAFEARRAY** ids, SAFEARRAY** created, SAFEARRAY** transmitted) const;
    HRESULT SendLostMessages(SHORT connection, ULONG msg_id) const;
    HRESULT Unregister() const;

    // Register's tail once the caller and machine passed: asks the sink for IReport and
    // registers the broker role of `machine` (identity null for an algorithmic client).
    HRESULT RegisterChecked(IUserBookView& book, const CallerIdentity* identity,
                            std::u16string_view machine, IUnknown* sink, SHORT* user_id);

    static constexpr std::u16string_view kFatal = u"*S* Fatal Error";

private:
    HRESULT OutputCheck(ULONG* msg_id, ULONG* ref_num, ULONGLONG* transmitted) const;
    void TraceNewMessage(SHORT connection, BSTR text) const;
    // The module and registration checks of NewMessage.
    HRESULT SendChecks(LiveRun& live) const;
    HRESULT Send(IConnectionTableView& connectivity, SHORT connection, BSTR text, ULONGLONG created,
                 ULONG* msg_id, ULONG* ref_num, ULONGLONG* transmitted) const;
    // The module, registration and client link checks of the log queries.
    HRESULT QueryChecks(LiveRun& live) const;
};

} // namespace mvr4::server
