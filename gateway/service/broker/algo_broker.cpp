#include "gateway/service/broker/algo_broker.h"

#include "gateway/module/kov_module.h"
#include "gateway/service/broker/client_classes.h"
#include "gateway/service/broker/text_limits.h"
#include "platform/com/activation.h"
#include "quillion/log/factory.h"

namespace mvr4::server {

CAlgoBroker::CAlgoBroker(std::shared_ptr<IServiceModuleView> module, std::uint8_t user_id,
                         std::u16string machine)
    : core_(std::move(module), kAlgoBrokerClass), machine_(std::move(machine)) {
    quillion::GetLogger()->debug(u"CAlgoBroker::FinalConstruct()");
    core_.SetUserId(user_id);
}

CAlgoBroker::~CAlgoBroker() {
    quillion::GetLogger()->debug(u"CAlgoBroker::FinalRelease()");
}

HRESULT CAlgoBroker::NewMessage(SHORT dConnection, BSTR bsOrderMsg, ULONGLONG qwCreateTime,
                                ULONG* pdwMsgId, ULONG* pdwRefNum, ULONGLONG* pqwTrnsmtTime) {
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
        return core_.RegisterChecked(*live.book, nullptr, machine_, pIUnkReport, pdUserId);
    });
}

HRESULT CAlgoBroker::Unregister() {
    return core_.Unregister();
}

HRESULT CAlgoBroker::IsConnectionOK(SHORT dConn) {
    return core_.IsConnectionOK(dConn);
}

HRESULT CAlgoBroker::GetLostMessages(SHORT dConn, ULONG dwMsgId, LONG /*ldNumMsgs*/,
                                     SAFEARRAY** pbsMsgs, SAFEARRAY** pdwMsgIds,
                                     SAFEARRAY** pqwTmCreate, SAFEARRAY** pqwTmTrnsmt) {
    return core_.GetLostMessages(dConn, dwMsgId, pbsMsgs, pdwMsgIds, pqwTmCreate, pqwTmTrnsmt);
}

HRESULT CAlgoBroker::SendLostMessages(SHORT dConn, ULONG dwMsgId) {
    return core_.SendLostMessages(dConn, dwMsgId);
}

HRESULT CAlgoBroker::InterfaceSupportsErrorInfo(REFIID riid) {
    return riid == IAlgoBroker::iid ? S_OK : S_FALSE;
}

namespace {

HRESULT ReportCreation(IServiceModuleView& module, std::u16string_view machine,
                       std::u16string_view clsid_text, std::u16string_view step, HRESULT hr) {
    return module.Module().Error(hr, u"UserInfo::CreateAlgoClient(%s [%s]): %s <0x%x>",
                                 CutTo(machine, kDescriptionChars), CutTo(clsid_text, 64), step,
                                 hr);
}

} // namespace

HRESULT CreateAlgoBroker(const std::shared_ptr<IServiceModuleView>& module, std::uint8_t user_id,
                         std::u16string_view machine, mvr::ComPtr<IAlgoBroker>& broker) {
    return mvr::Guarded(
        [&] {
            broker = CAlgoBroker::Create(module, user_id, std::u16string(machine));
            return S_OK;
        },
        KOV_E_EXCEPTION);
}

HRESULT CreateAlgoClient(const std::shared_ptr<IServiceModuleView>& module,
                         std::u16string_view clsid_text, std::u16string_view key_path,
                         std::uint8_t user_id, std::u16string_view machine,
                         mvr::ComPtr<IAlgoClient>& client) {
    const HRESULT hr = mvr::Guarded(
        [&] {
            CLSID clsid{};
            const std::u16string text(clsid_text);
            if (const HRESULT hr = CLSIDFromString(text.c_str(), &clsid); FAILED(hr))
                return ReportCreation(*module, machine, clsid_text, u"Illegal CLSID", hr);
            if (const HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IAlgoClient::iid,
                                                    client.PutVoid());
                FAILED(hr))
                return ReportCreation(*module, machine, clsid_text,
                                      u"Cannot create the algorithmic client", hr);
            mvr::ComPtr<IAlgoBroker> broker;
            if (const HRESULT hr = CreateAlgoBroker(module, user_id, machine, broker); FAILED(hr))
                return ReportCreation(*module, machine, clsid_text, u"Cannot create its broker",
                                      hr);
            const mvr::Bstr path(key_path);
            const HRESULT started = client->Initialize(path.Get(), broker.Get());
            if (FAILED(started))
                ReportCreation(*module, machine, clsid_text, u"Initialize failed", started);
            return started;
        },
        KOV_E_EXCEPTION);
    return hr;
}

HRESULT TerminateAlgoClient(IServiceModuleView& module, IAlgoClient& client,
                            std::u16string_view machine) {
    const HRESULT hr = mvr::Guarded([&] { return client.Terminate(0); }, KOV_E_EXCEPTION);
    if (FAILED(hr))
        module.Module().Error(hr, u"UserBook::Terminate(Error terminating Algorithimic client: %s)",
                              CutTo(machine, kDescriptionChars));
    return hr;
}

} // namespace mvr4::server
