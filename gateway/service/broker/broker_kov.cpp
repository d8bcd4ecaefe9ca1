/*
 * Implements IBrokerKOV by forwarding most calls to a BrokerMethods core. Register is the only
 * method with its own logic. Inside the core's Shielded wrapper it runs four steps in order: the
 * caller check, the module check, the check of the client machine against the live book, and
 * finally RegisterChecked with the caller's identity. Each step returns as soon as it fails, so a
 * rejected caller never reaches the module state.
 */
#include "gateway/service/broker/broker_kov.h"

#include "gateway/service/broker/caller_checks.h"
#include "gateway/service/broker/client_classes.h"
#include "gateway/service/broker/text_limits.h"
#include "quillion/log/factory.h"

namespace mvr4::server {

CBrokerKOV::CBrokerKOV(std::shared_ptr<IServiceModuleView> module)
    : core_(std::move(module), kBrokerClass) {
    quillion::GetLogger()->debug(u"CBrokerKOV::FinalConstruct()");
}

CBrokerKOV::~CBrokerKOV() {
    quillion::GetLogger()->debug(u"CBrokerKOV::FinalRelease()");
}

HRESULT CBrokerKOV::ValidateCall(const ClientObject& object, CallerIdentity& identity) {
    // The name is qualified because, inside the class, an unqualified ValidateCall would find this
    // static member first and call itself.
    return server::ValidateCall(object, identity);
}

HRESULT CBrokerKOV::NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime,
                               ULONG* pdwMsgId, ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) {
    return core_.NewMessage(dConnection, bsOrderMsg, qwCreateTime, pdwMsgId, pdwRefNum,
                            pqwTrnsmtTime,
                            [this](SHORT connection) { return IsConnectionOK(connection); });
}

HRESULT CBrokerKOV::Register(BSTR bsRealUsr, BSTR bsRealDmn, BSTR bsMchn, IUnknown* pIUnkReport,
                             SHORT* pdUserId) {
    // The same machine view is used for the log line, the machine check and the registration.
    const auto machine = mvr::BstrView(bsMchn);
    // CutTo limits only the logged copies to kDescriptionChars. The checks below get the full
    // texts.
    quillion::GetLogger()->debug(u"CBrokerKOV::Register(RealUser=%s, RealDomain=%s, Machine=%s)",
                                 CutTo(mvr::BstrView(bsRealUsr), kDescriptionChars),
                                 CutTo(mvr::BstrView(bsRealDmn), kDescriptionChars),
                                 CutTo(machine, kDescriptionChars));
    return core_.Shielded(BrokerMethods::kFatal, [&] {
        // The identity is built from the real user and domain texts. It is passed by non-const
        // reference to ValidateCall, CheckClientMachine and RegisterChecked in that order.
        CallerIdentity identity(mvr::BstrView(bsRealUsr), mvr::BstrView(bsRealDmn));
        if (const HRESULT hr = ValidateCall(core_, identity); FAILED(hr))
            return hr;
        LiveRun live;
        if (const HRESULT hr = core_.ModuleCheck(true, kBothDownOrAnd, live); FAILED(hr))
            return hr;
        if (const HRESULT hr = CheckClientMachine(core_, *live.book, identity, machine); FAILED(hr))
            return hr;
        return core_.RegisterChecked(*live.book, &identity, machine, pIUnkReport, pdUserId);
    });
}

HRESULT CBrokerKOV::Unregister() {
    return core_.Unregister();
}

HRESULT CBrokerKOV::IsConnectionOK(SHORT dConn) {
    return core_.IsConnectionOK(dConn);
}

HRESULT CBrokerKOV::GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG ldNumMsgs, SAFEARRAY** pbsMsgs,
                                    SAFEARRAY** pdwMsgIds, SAFEARRAY** pqwTmCreate,
                                    SAFEARRAY** pqwTmTrnsmt) {
    // A positive count bounds the answer, so a long absence is fetched in pieces that fit
    // the remote layer's bounds; 0 asks for all.
    return core_.GetLostMessages(dConn, dwMsgId, ldNumMsgs, pbsMsgs, pdwMsgIds, pqwTmCreate,
                                 pqwTmTrnsmt);
}

HRESULT CBrokerKOV::SendLostMessages(SHORT dConn, ULONG dwMsgId) {
    return core_.SendLostMessages(dConn, dwMsgId);
}

HRESULT CBrokerKOV::InterfaceSupportsErrorInfo(REFIID riid) {
    // Only IBrokerKOV is reported as supplying error info. Every other interface gets S_FALSE.
    return riid == IBrokerKOV::iid ? S_OK : S_FALSE;
}

} // namespace mvr4::server
