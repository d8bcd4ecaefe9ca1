#pragma once
// CAlgoBroker: the broker object the gateway hands an algorithmic client component it
// created itself. It already carries the client's slot, so its Register needs no caller,
// group or machine; every other method is the broker's. The client book creates the
// client itself (UserInfo::CreateAlgoClient) and hands it one made by CreateAlgoBroker.
#include "gateway/service/broker/broker_methods.h"
#include "interfaces/algo_client.h"
#include "platform/com/errorinfo.h"

#include <string>

namespace mvr4::server {

class CAlgoBroker final : public mvr::ComObject<CAlgoBroker, IAlgoBroker, ISupportErrorInfo> {
public:
    CAlgoBroker(std::shared_ptr<IServiceModuleView> module, std::uint8_t user_id,
                std::u16string machine);
    ~CAlgoBroker() override;

    HRESULT NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime, ULONG* pdwMsgId,
                       ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) override;
    HRESULT Register(IUnknown* pIUnkReport, SHORT* pdUserId) override;
    HRESULT Unregister() override;
    HRESULT IsConnectionOK(SHORT dConn) override;
    HRESULT GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG ldNumMsgs, SAFEARRAY** pbsMsgs,
                            SAFEARRAY** pdwMsgIds, SAFEARRAY** pqwTmCreate,
                            SAFEARRAY** pqwTmTrnsmt) override;
    HRESULT SendLostMessages(SHORT dConn, ULONG dwMsgId) override;

    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override;

private:
    BrokerMethods core_;
    std::u16string machine_;
};

// A new CAlgoBroker for a slot, as the client book hands its algorithmic client (the
// book's AlgoBrokerFactory binds `module`).
HRESULT CreateAlgoBroker(const std::shared_ptr<IServiceModuleView>& module, std::uint8_t user_id,
                         std::u16string_view machine, mvr::ComPtr<IAlgoBroker>& broker);

} // namespace mvr4::server
