#pragma once
// CBrokerKOV (KOV_Service.Broker.1): a broker application's link to the gateway. It
// registers the broker's machine slot with its IReport callback, sends order texts to
// the exchange connections and asks for stored messages it missed. The object holds only
// the client's user id and weak references to the run's client book and connection
// table, so after a restart it answers that the service module is down.
#include "gateway/service/broker/broker_methods.h"
#include "interfaces/broker_kov.h"
#include "platform/com/errorinfo.h"

namespace mvr4::server {

class CBrokerKOV final : public mvr::ComObject<CBrokerKOV, IBrokerKOV, ISupportErrorInfo> {
public:
    explicit CBrokerKOV(std::shared_ptr<IServiceModuleView> module);
    ~CBrokerKOV() override;

    HRESULT NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime, ULONG* pdwMsgId,
                       ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) override;
    HRESULT Register(BSTR bsRealUsr, BSTR bsRealDmn, BSTR bsMchn, IUnknown* pIUnkReport,
                     SHORT* pdUserId) override;
    HRESULT Unregister() override;
    HRESULT IsConnectionOK(SHORT dConn) override;
    HRESULT GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG ldNumMsgs, SAFEARRAY** pbsMsgs,
                            SAFEARRAY** pdwMsgIds, SAFEARRAY** pqwTmCreate,
                            SAFEARRAY** pqwTmTrnsmt) override;
    HRESULT SendLostMessages(SHORT dConn, ULONG dwMsgId) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The caller check of Register: packet privacy and BrokerGroup.
    static HRESULT ValidateCall(const ClientObject& object, CallerIdentity& identity);

private:
    BrokerMethods core_;
};

} // namespace mvr4::server
