#pragma once
// CAdmin (KOV_Service.Admin.1): an administrator's or monitor's link to the gateway. It
// registers the machine's slot with an IMonitor callback, connects and disconnects the
// exchange connections, sets their monitor level, runs command words and queries the
// stored messages of any day. Like the broker object it holds only the client's user id
// and weak references to the run's client book and connection table.
#include "gateway/service/broker/client_object.h"
#include "interfaces/admin.h"
#include "platform/com/errorinfo.h"

namespace mvr4::server {

class CallerIdentity;

class CAdmin final : public mvr::ComObject<CAdmin, IAdmin, ISupportErrorInfo> {
public:
    explicit CAdmin(std::shared_ptr<IServiceModuleView> module);
    ~CAdmin() override;

    HRESULT Connect(SHORT dConnection, LONG ldTimeout, BSTR* pRejectedText) override;
    HRESULT SetMonitorLevel(SHORT dConnection, INT dLevel) override;
    HRESULT NewCommand(BSTR bsCommand, VARIANT* pvResult) override;
    HRESULT Disconnect(SHORT dConnection, VARIANT_BOOL fForce) override;
    HRESULT Register(BSTR bsRealUsr, BSTR bsRealDmn, BSTR bsMchn, IUnknown* pMonitor,
                     SHORT* pdUserId) override;
    HRESULT Unregister() override;
    HRESULT CheckMessageDate(BSTR bsDate, ULONG* pdwNumOfConnections, ULONG* pdwNumOfInMsgs,
                             ULONG* pdwNumOfOutMsgs, ULONG* pdwNumUsers) override;
    HRESULT GetLostMessages(BSTR bsDate, SHORT userId, SAFEARRAY** pbsMsgs,
                            SAFEARRAY** pdwConnections, SAFEARRAY** pdwMsgIds,
                            SAFEARRAY** pqwTmCreate, SAFEARRAY** pqwTmTrnsmt,
                            SAFEARRAY** pdwMsgUserIds) override;
    HRESULT IsConnectionOK(SHORT dConnection) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

    // The caller check of Register and Connect: packet privacy and AdminGroup.
    static HRESULT ValidateCall(const ClientObject& object, CallerIdentity& identity);

private:
    // The module check on both references, then the registration and link checks.
    HRESULT ServingChecks(bool both, std::u16string_view down_text, LiveRun& live) const;
    // A date that is given must look like yyyyMMdd.
    HRESULT DateCheck(BSTR date) const;
    HRESULT RegisterMonitor(IUserBookView& book, CallerIdentity& identity,
                            std::u16string_view machine, IUnknown* sink, SHORT* user_id);

    ClientObject core_;
};

} // namespace mvr4::server
