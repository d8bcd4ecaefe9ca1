#include "gateway/service/class_table.h"

#include "interfaces/admin.h"
#include "interfaces/broker_kov.h"
#include "interfaces/classes.h"

namespace mvr4::server {
namespace {

// Stand-ins served under the two class ids until the client interface classes join:
// they can be activated, and refuse every call.
class PendingBroker final : public mvr::ComObject<PendingBroker, IBrokerKOV> {
public:
    void* QueryExtra(REFIID) { return nullptr; }
    HRESULT NewMessage(SHORT, BSTR, ULONGLONG, ULONG*, ULONG*, ULONGLONG*) override {
        return E_NOTIMPL;
    }
    HRESULT Register(BSTR, BSTR, BSTR, IUnknown*, SHORT*) override { return E_NOTIMPL; }
    HRESULT Unregister() override { return E_NOTIMPL; }
    HRESULT IsConnectionOK(SHORT) override { return E_NOTIMPL; }
    HRESULT GetLostMessages(SHORT, ULONG, LONG, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                            SAFEARRAY**) override {
        return E_NOTIMPL;
    }
    HRESULT SendLostMessages(SHORT, ULONG) override { return E_NOTIMPL; }
};

class PendingAdmin final : public mvr::ComObject<PendingAdmin, IAdmin> {
public:
    void* QueryExtra(REFIID) { return nullptr; }
    HRESULT Connect(SHORT, LONG, BSTR*) override { return E_NOTIMPL; }
    HRESULT SetMonitorLevel(SHORT, INT) override { return E_NOTIMPL; }
    HRESULT NewCommand(BSTR, VARIANT*) override { return E_NOTIMPL; }
    HRESULT Disconnect(SHORT, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT Register(BSTR, BSTR, BSTR, IUnknown*, SHORT*) override { return E_NOTIMPL; }
    HRESULT Unregister() override { return E_NOTIMPL; }
    HRESULT CheckMessageDate(BSTR, ULONG*, ULONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
    HRESULT GetLostMessages(BSTR, SHORT, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**, SAFEARRAY**,
                            SAFEARRAY**, SAFEARRAY**) override {
        return E_NOTIMPL;
    }
    HRESULT IsConnectionOK(SHORT) override { return E_NOTIMPL; }
};

template <class T> mvr::ComPtr<IClassFactory> FactoryOf() {
    return mvr::ComPtr<IClassFactory>(mvr::ClassFactory<T>::Create());
}

} // namespace

std::vector<ClassObjectEntry> GatewayClassObjects() {
    return {
        {mvr::classes::kBrokerKOV.clsid, &FactoryOf<PendingBroker>},
        {mvr::classes::kAdmin.clsid, &FactoryOf<PendingAdmin>},
    };
}

} // namespace mvr4::server
