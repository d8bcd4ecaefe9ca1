/*
 * Implements IAlgoBroker by forwarding each call to a BrokerMethods core. The core's user id is
 * fixed at construction, and the machine name is kept for Register. Register runs the module check
 * and then RegisterChecked with no caller identity, both inside the core's Shielded wrapper.
 * CreateAlgoBroker wraps construction in Guarded, so a throwing constructor becomes
 * KOV_E_EXCEPTION.
 */
#include "gateway/service/broker/algo_broker.h"

#include "gateway/service/broker/client_classes.h"
#include "interfaces/gateway_errors.h"
#include "platform/com/guarded.h"
#include "quillion/log/factory.h"

namespace mvr4::server {

CAlgoBroker::CAlgoBroker(std::shared_ptr<IServiceModuleView> module, std::uint8_t user_id,
                         std::u16string machine)
    : core_(std::move(module), kAlgoBrokerClass), machine_(std::move(machine)) {
    quillion::GetLogger()->debug(u"CAlgoBroker::FinalConstruct()");
    // The user id is set in the constructor, so the core already knows the slot before any
    // interface method can be called.
    core_.SetUserId(user_id);
}

CAlgoBroker::~CAlgoBroker() {
    quillion::GetLogger()->debug(u"CAlgoBroker::FinalRelease()");
}

HRESULT CAlgoBroker::NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime,
                                ULONG* pdwMsgId, ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) {
    // Connection checks are routed through this object's own IsConnectionOK.
    return core_.NewMessage(dConnection, bsOrderMsg, qwCreateTime, pdwMsgId, pdwRefNum,
                            pqwTrnsmtTime,
                            [this](SHORT connection) { return IsConnectionOK(connection); });
}

HRESULT CAlgoBroker::Register(IUnknown* pIUnkReport, SHORT* pdUserId) {
    quillion::GetLogger()->debug(u"CAlgoBroker::Register(AlgoClient=%s)", machine_);
    return core_.Shielded(BrokerMethods::kFatal, [&] {
        LiveRun live;
        if (const HRESULT hr = core_.ModuleCheck(true, kBothDownOrAnd, live); FAILED(hr))
            return hr;
        // nullptr stands for the caller identity. Unlike CBrokerKOV::Register, no ValidateCall or
        // machine check runs before this call.
        return core_.RegisterChecked(*live.book, nullptr, machine_, pIUnkReport, pdUserId);
    });
}

HRESULT CAlgoBroker::Unregister() {
    return core_.Unregister();
}

HRESULT CAlgoBroker::IsConnectionOK(SHORT dConn) {
    return core_.IsConnectionOK(dConn);
}

HRESULT CAlgoBroker::GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG ldNumMsgs,
                                     SAFEARRAY** pbsMsgs, SAFEARRAY** pdwMsgIds,
                                     SAFEARRAY** pqwTmCreate, SAFEARRAY** pqwTmTrnsmt) {
    return core_.GetLostMessages(dConn, dwMsgId, ldNumMsgs, pbsMsgs, pdwMsgIds, pqwTmCreate,
                                 pqwTmTrnsmt);
}

HRESULT CAlgoBroker::SendLostMessages(SHORT dConn, ULONG dwMsgId) {
    return core_.SendLostMessages(dConn, dwMsgId);
}

HRESULT CAlgoBroker::InterfaceSupportsErrorInfo(REFIID riid) {
    // Only IAlgoBroker is reported as supplying error info. Every other interface gets S_FALSE.
    return riid == IAlgoBroker::iid ? S_OK : S_FALSE;
}

HRESULT CreateAlgoBroker(const std::shared_ptr<IServiceModuleView>& module, std::uint8_t user_id,
                         std::u16string_view machine, mvr::ComPtr<IAlgoBroker>& broker) {
    return mvr::Guarded(
        [&] {
            // broker is only assigned once Create has returned. If Create throws, broker keeps the
            // value it had before.
            broker = CAlgoBroker::Create(module, user_id, std::u16string(machine));
            return S_OK;
        },
        KOV_E_EXCEPTION);
}

} // namespace mvr4::server
